#include "diff/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include <arrow/array/builder_binary.h>
#include <arrow/io/interfaces.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "json/write.h"
#include "lib/arrow_util.h"
#include "lib/error.h"
#include "lib/temp_dir.h"

namespace cw {
namespace {

constexpr std::size_t kJsonBuffer = 8192;
constexpr std::uint64_t kLineCapacity = 1024;
constexpr std::uint64_t kOpenOutputBytes = kJsonBuffer + kLineCapacity;
// The largest key-plus-columns length whose IPC estimate 4n + 4096 fits.
constexpr std::uint64_t kMaxIpcEventBytes = 4611686018427386879ULL;

EngineError err_arrow_diff_event_too_large() { return EngineError::corrupt_data("Arrow diff event is too large"); }
EngineError err_diff_output_record_too_large() { return EngineError::corrupt_data("Diff output record is too large"); }
// The output has replaced the target, but the rename may not survive a
// crash: "Diff output is in place but its directory could not be synced:
// {description} (os error {errno})".
EngineError err_diff_output_directory_not_synced(int err) {
  return EngineError::io_errno(err, "Diff output is in place but its directory could not be synced");
}

// The directory that will hold `target`: its parent, or "." for a bare name.
std::filesystem::path parent_of(const std::string& target) {
  std::filesystem::path parent = std::filesystem::path(target).parent_path();
  if (parent.empty()) parent = ".";
  return parent;
}

// Syncs a directory so that a rename inside it is durable; 0, or the
// errno of the failure. File systems that cannot sync a directory say so
// with EINVAL; there is nothing more to do on them.
int sync_directory(int dir_fd) {
  while (::fsync(dir_fd) != 0) {
    if (errno == EINTR) continue;
    return errno == EINVAL ? 0 : errno;
  }
  return 0;
}

// A sum of serialized lengths that fails past 64 bits.
class EventSizeCounter {
 public:
  void count_serialized_bytes(std::uint64_t n) {
    if (__builtin_add_overflow(total_, n, &total_)) throw EngineError::json("serialized diff event exceeds u64");
  }
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
};

void append_columns_array(std::string& out, const std::vector<std::string>& columns) {
  out += '[';
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i != 0) out += ',';
    json::write_string(out, columns[i]);
  }
  out += ']';
}

std::shared_ptr<arrow::Array> one_string(std::string_view value) {
  arrow::StringBuilder builder;
  arrow_ok(builder.Append(value));
  return arrow_value(builder.Finish());
}

std::shared_ptr<arrow::Array> one_null_string() {
  arrow::StringBuilder builder;
  arrow_ok(builder.AppendNull());
  return arrow_value(builder.Finish());
}

// The stream Arrow's file writer writes an output through: straight to the
// output's descriptor, by the writes of a JSON lines output, so that a
// failure is raised as theirs is. The descriptor stays the caller's, who
// syncs and closes it like a JSON lines output's.
//
// Arrow's file writer puts the schema message right after the magic, padded
// to 8 bytes; with 64-byte alignment the output places it at offset 64,
// after "ARROW1" and 58 zero bytes. The writer is told that the stream
// starts 56 bytes in, so that the magic and padding it writes end at 64;
// the magic goes to the start of the file and the padding is widened to
// 58 bytes. From offset 64 on, the writer's positions (and so the block
// offsets of its footer) are the file's own.
class SchemaAt64Stream final : public arrow::io::OutputStream {
 public:
  explicit SchemaAt64Stream(int fd) : fd_(fd) {}
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<std::int64_t> Tell() const override { return position_; }
  arrow::Status Flush() override { return arrow::Status::OK(); }
  arrow::Status Write(const void* data, std::int64_t nbytes) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (nbytes > 0 && position_ < kSchemaOffset) {
      if (position_ < kSchemaOffset - 2) {
        // The magic ("ARROW1") goes to the start of the file.
        ARROW_RETURN_NOT_OK(put(p, 1));
        ++written_;
      }
      ++position_;
      ++p;
      --nbytes;
      if (position_ == kSchemaOffset) {
        static constexpr std::uint8_t kZeros[kSchemaOffset] = {};
        ARROW_RETURN_NOT_OK(put(kZeros, kSchemaOffset - written_));
        written_ = kSchemaOffset;
      }
    }
    if (nbytes == 0) return arrow::Status::OK();
    position_ += nbytes;
    return put(p, nbytes);
  }

  // Raises the error of the write that failed `status`, else `status` as
  // Arrow's own.
  void ok(const arrow::Status& status) const {
    if (status.ok()) return;
    if (failure_) std::rethrow_exception(failure_);
    throw_arrow(status);
  }

 private:
  // The error goes back to Arrow as a status and is kept for ok().
  arrow::Status put(const void* data, std::int64_t nbytes) {
    try {
      write_all_fd(fd_, data, static_cast<std::size_t>(nbytes));
      return arrow::Status::OK();
    } catch (const EngineError& e) {
      failure_ = std::current_exception();
      return arrow::Status::IOError(e.what());
    }
  }

  static constexpr std::int64_t kSchemaOffset = 64;
  int fd_;
  bool closed_ = false;
  std::exception_ptr failure_;
  std::int64_t position_ = kSchemaOffset - 8;  // where the writer believes it is
  std::int64_t written_ = 0;                   // bytes of the file before offset 64
};

// The temporary file of an output, deleted unless it was moved into place.
// It is made, reopened, moved and deleted through one descriptor of its
// directory, never by path: when the directory is moved or replaced during
// the diff, the output still lands in the directory that was opened, or
// nothing of it is left there.
struct PendingFile {
  UniqueFd dir;
  std::string name;
  UniqueFd fd;
  bool persisted = false;
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    fd.reset();
    if (!persisted && !name.empty()) ::unlinkat(dir.get(), name.c_str(), 0);
  }
};

}  // namespace

std::shared_ptr<arrow::Schema> diff_output_schema() {
  return arrow::schema({arrow::field("kind", arrow::utf8(), /*nullable=*/false),
                        arrow::field("key", arrow::utf8(), /*nullable=*/false),
                        arrow::field("columns_json", arrow::utf8(), /*nullable=*/true)});
}

// ---------------------------------------------------------------------------
// Output file

class DiffOutputFile {
 public:
  DiffOutputFile(const DiffOutput& output, const AccountChain& account);
  void append(std::string_view kind, std::string_view key, const std::vector<std::string>* columns,
              ChunkedReservation& temp);
  void finish();

 private:
  void append_json(std::string_view kind, std::string_view key, const std::vector<std::string>* columns,
                   ChunkedReservation& temp);
  void append_ipc(std::string_view kind, std::string_view key, const std::vector<std::string>* columns,
                  ChunkedReservation& temp);
  void write_json(const char* data, std::size_t n);
  void flush_json();

  // Declared first: destroyed last, after every handle on the file.
  PendingFile temp_;
  std::string target_name_;  // the target's name within its directory
  DiffOutputFormat format_;
  AccountChain account_;
  // The writer's handle; JSON lines: its buffer; Arrow IPC: the stream
  // over it and the file writer.
  UniqueFd writer_fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffered_ = 0;
  std::shared_ptr<SchemaAt64Stream> stream_;
  std::shared_ptr<arrow::ipc::RecordBatchWriter> ipc_;
  std::string line_;
  std::uint64_t line_capacity_ = 0;
  std::vector<ResourceReservation> line_reservations_;
  ResourceReservation open_reservation_;
};

DiffOutputFile::DiffOutputFile(const DiffOutput& output, const AccountChain& account)
    : target_name_(std::filesystem::path(output.path).filename()), format_(output.format), account_(account) {
  const std::filesystem::path parent = parent_of(output.path);
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw EngineError::io("Diff output parent directory does not exist");
  }
  temp_.dir = open_directory(parent);
  CreatedTempFile created = create_temp_file_in(parent, temp_.dir.get());
  temp_.name = std::move(created.name);
  temp_.fd = std::move(created.fd);

  // The writer gets a handle of its own, opened by name; it must be the
  // file just created, not something put in its place since.
  const int fd = ::openat(temp_.dir.get(), temp_.name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw EngineError::io_errno(errno);
  UniqueFd writer(fd);
  struct stat a, b;
  if (::fstat(temp_.fd.get(), &a) != 0 || ::fstat(writer.get(), &b) != 0) throw EngineError::io_errno(errno);
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    throw EngineError::io("Diff output temporary file was replaced before it was reopened");
  }

  writer_fd_ = std::move(writer);
  if (format_ == DiffOutputFormat::JsonLines) {
    buffer_.reset(new char[kJsonBuffer]);
  } else {
    stream_ = std::make_shared<SchemaAt64Stream>(writer_fd_.get());
    arrow::ipc::IpcWriteOptions options = arrow::ipc::IpcWriteOptions::Defaults();
    options.alignment = 64;
    options.metadata_version = arrow::ipc::MetadataVersion::V5;
    options.write_legacy_ipc_format = false;
    options.codec.reset();
    auto made = arrow::ipc::MakeFileWriter(stream_, diff_output_schema(), options);
    stream_->ok(made.status());
    ipc_ = std::move(made).ValueUnsafe();
  }
  line_.reserve(kLineCapacity);
  line_capacity_ = kLineCapacity;
  open_reservation_ = reserve_resource(account_.accounts, kOpenOutputBytes, ResourceKind::Memory);
}

void DiffOutputFile::append(std::string_view kind, std::string_view key, const std::vector<std::string>* columns,
                            ChunkedReservation& temp) {
  if (format_ == DiffOutputFormat::JsonLines) {
    append_json(kind, key, columns, temp);
  } else {
    append_ipc(kind, key, columns, temp);
  }
}

void DiffOutputFile::append_json(std::string_view kind, std::string_view key, const std::vector<std::string>* columns,
                                 ChunkedReservation& temp) {
  // Sized before it is built, so that its memory is charged exactly.
  EventSizeCounter size;
  size.count_serialized_bytes(1);  // {
  size.count_serialized_bytes(json::string_literal_length("kind"));
  size.count_serialized_bytes(1);
  size.count_serialized_bytes(json::string_literal_length(kind));
  size.count_serialized_bytes(1);
  size.count_serialized_bytes(json::string_literal_length("key"));
  size.count_serialized_bytes(1);
  size.count_serialized_bytes(json::string_literal_length(key));
  if (columns != nullptr) {
    size.count_serialized_bytes(1);
    size.count_serialized_bytes(json::string_literal_length("columns"));
    size.count_serialized_bytes(2);  // : and [
    for (std::size_t i = 0; i < columns->size(); ++i) {
      if (i != 0) size.count_serialized_bytes(1);
      size.count_serialized_bytes(json::string_literal_length((*columns)[i]));
    }
    size.count_serialized_bytes(1);  // ]
  }
  size.count_serialized_bytes(1);  // }
  std::uint64_t len = 0;
  if (__builtin_add_overflow(size.total(), 1, &len)) throw err_diff_output_record_too_large();

  line_.clear();
  if (len > line_capacity_) {
    line_reservations_.push_back(reserve_resource(account_.accounts, len - line_capacity_, ResourceKind::Memory));
    line_.reserve(static_cast<std::size_t>(len));
    line_capacity_ = len;
  }
  line_ += '{';
  json::write_string(line_, "kind");
  line_ += ':';
  json::write_string(line_, kind);
  line_ += ',';
  json::write_string(line_, "key");
  line_ += ':';
  json::write_string(line_, key);
  if (columns != nullptr) {
    line_ += ',';
    json::write_string(line_, "columns");
    line_ += ':';
    append_columns_array(line_, *columns);
  }
  line_ += "}\n";
  if (line_.size() != len) internal_fault("diff event line length differs from its size");
  temp.reserve_temp_storage_chunked(len);
  write_json(line_.data(), line_.size());
}

void DiffOutputFile::flush_json() {
  if (buffered_ == 0) return;
  const std::size_t n = buffered_;
  buffered_ = 0;
  write_all_fd(writer_fd_.get(), buffer_.get(), n);
}

void DiffOutputFile::write_json(const char* data, std::size_t n) {
  if (buffered_ + n > kJsonBuffer) flush_json();
  if (n >= kJsonBuffer) {
    write_all_fd(writer_fd_.get(), data, n);
    return;
  }
  std::memcpy(buffer_.get() + buffered_, data, n);
  buffered_ += n;
}

void DiffOutputFile::append_ipc(std::string_view kind, std::string_view key, const std::vector<std::string>* columns,
                                ChunkedReservation& temp) {
  std::string columns_json;
  if (columns != nullptr) {
    columns_json.reserve(128);
    append_columns_array(columns_json, *columns);
  }
  std::uint64_t n = 0;
  if (__builtin_add_overflow(static_cast<std::uint64_t>(key.size()), columns_json.size(), &n) ||
      n > kMaxIpcEventBytes) {
    throw err_arrow_diff_event_too_large();
  }
  const std::uint64_t estimate = 4 * n + 4096;
  temp.reserve_temp_storage_chunked(estimate);
  // Held only while the batch is built and written.
  const ResourceReservation memory = reserve_resource(account_.accounts, estimate, ResourceKind::Memory);
  std::shared_ptr<arrow::Array> columns_array = columns != nullptr ? one_string(columns_json) : one_null_string();
  const std::shared_ptr<arrow::RecordBatch> batch =
      arrow::RecordBatch::Make(diff_output_schema(), 1, {one_string(kind), one_string(key), std::move(columns_array)});
  stream_->ok(ipc_->WriteRecordBatch(*batch));
}

void DiffOutputFile::finish() {
  if (format_ == DiffOutputFormat::JsonLines) {
    flush_json();
  } else {
    stream_->ok(ipc_->Close());
  }
  sync_fd_data(writer_fd_.get());
  writer_fd_.close_checked();
  // A target that ends in a separator names a directory, which a file
  // cannot be renamed onto; rename(2) says so with ENOTDIR.
  if (target_name_.empty()) throw EngineError::io_errno(ENOTDIR);
  const int dir = temp_.dir.get();
  if (::renameat(dir, temp_.name.c_str(), dir, target_name_.c_str()) != 0) throw EngineError::io_errno(errno);
  temp_.persisted = true;
  temp_.fd.reset();
  // The rename is durable only once the directory that records it is. By
  // now the complete output has replaced whatever the target was, so a
  // failed sync leaves it in place and says so: taking it back out would
  // lose both the output and the file it replaced.
  if (const int err = sync_directory(dir); err != 0) throw err_diff_output_directory_not_synced(err);
}

// ---------------------------------------------------------------------------
// Sink

DiffSink::DiffSink(std::vector<std::string> keys, std::uint64_t before_rows, std::uint64_t after_rows,
                   std::uint64_t max_samples, std::optional<DiffOutput> output, AccountChain account)
    : keys_(std::move(keys)),
      account_(std::move(account)),
      before_rows_(before_rows),
      after_rows_(after_rows),
      max_samples_(max_samples),
      max_output_records_(account_.limits.max_output_records) {
  const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(max_samples, 1024));
  added_keys_.reserve(capacity);
  removed_keys_.reserve(capacity);
  changed_.reserve(capacity);
  added_reservations_.reserve(capacity);
  removed_reservations_.reserve(capacity);
  changed_reservations_.reserve(capacity);
  if (output) output_ = std::make_unique<DiffOutputFile>(*output, account_);
}

DiffSink::DiffSink(DiffSink&&) noexcept = default;
DiffSink& DiffSink::operator=(DiffSink&&) noexcept = default;
DiffSink::~DiffSink() = default;

bool DiffSink::columns_visible() const { return output_ != nullptr || max_samples_ > 0; }

void DiffSink::append_event(std::string_view kind, std::string_view key, const std::vector<std::string>* columns,
                            ChunkedReservation& temp) {
  if (!output_) return;
  if (output_records_ >= max_output_records_) {
    throw EngineError::resource_limit("diff output records", 1, output_records_, max_output_records_);
  }
  output_->append(kind, key, columns, temp);
  ++output_records_;
}

DiffSummary DiffSink::finish(const DiffMetrics& metrics) {
  std::unique_ptr<DiffOutputFile> output = std::move(output_);
  if (output) output->finish();
  DiffSummary summary;
  summary.keys = std::move(keys_);
  summary.before_rows = before_rows_;
  summary.after_rows = after_rows_;
  summary.added_count = added_count_;
  summary.removed_count = removed_count_;
  summary.changed_count = changed_count_;
  summary.added_keys = std::move(added_keys_);
  summary.removed_keys = std::move(removed_keys_);
  summary.changed = std::move(changed_);
  summary.metrics = metrics;
  const unsigned __int128 counted = static_cast<unsigned __int128>(added_count_) + removed_count_ + changed_count_;
  const unsigned __int128 kept =
      static_cast<unsigned __int128>(summary.added_keys.size()) + summary.removed_keys.size() + summary.changed.size();
  summary.truncated = counted > kept;
  added_reservations_.clear();
  removed_reservations_.clear();
  changed_reservations_.clear();
  return summary;
}

// ---------------------------------------------------------------------------
// Events and samples

void insert_bounded_sample(std::vector<std::string>& list, std::vector<ResourceReservation>& reservations,
                           std::string key, ResourceReservation reservation, std::uint64_t limit) {
  const auto at = std::upper_bound(list.begin(), list.end(), key);
  const auto index = at - list.begin();
  list.insert(at, std::move(key));
  reservations.insert(reservations.begin() + index, std::move(reservation));
  if (list.size() > limit) {
    list.pop_back();
    reservations.pop_back();
  }
}

namespace {

// Whether a sample of `key` would be kept by a list that holds `size`
// entries whose largest is `largest`.
bool sample_wanted(std::uint64_t size, std::uint64_t limit, std::string_view key, std::string_view largest) {
  if (limit == 0) return false;
  return size < limit || key < largest;
}

void emit_key_event(DiffSink& sink, const char* kind, std::uint64_t& count, std::vector<std::string>& list,
                    std::vector<ResourceReservation>& reservations, std::string_view display_key,
                    ChunkedReservation& temp, const AccountChain& account, std::uint64_t limit) {
  ++count;
  sink.append_event(kind, display_key, nullptr, temp);
  if (!sample_wanted(list.size(), limit, display_key, list.empty() ? std::string_view() : list.back())) return;
  ResourceReservation r = reserve_resource(account.accounts, display_key.size() + 56, ResourceKind::Memory);
  insert_bounded_sample(list, reservations, std::string(display_key), std::move(r), limit);
}

}  // namespace

void emit_added(DiffSink& sink, std::string_view display_key, ChunkedReservation& temp) {
  emit_key_event(sink, "added", sink.added_count_, sink.added_keys_, sink.added_reservations_, display_key, temp,
                 sink.account_, sink.max_samples_);
}

void emit_removed(DiffSink& sink, std::string_view display_key, ChunkedReservation& temp) {
  emit_key_event(sink, "removed", sink.removed_count_, sink.removed_keys_, sink.removed_reservations_, display_key,
                 temp, sink.account_, sink.max_samples_);
}

void emit_changed(DiffSink& sink, std::string_view display_key, std::vector<std::string> columns,
                  ChunkedReservation& temp) {
  ++sink.changed_count_;
  sink.append_event("changed", display_key, &columns, temp);
  auto& list = sink.changed_;
  if (!sample_wanted(list.size(), sink.max_samples_, display_key,
                     list.empty() ? std::string_view() : std::string_view(list.back().key))) {
    return;
  }
  std::uint64_t bytes = display_key.size() + 80;
  for (const std::string& c : columns) bytes += c.size() + 24;
  ResourceReservation r = reserve_resource(sink.account_.accounts, bytes, ResourceKind::Memory);
  const auto at = std::upper_bound(list.begin(), list.end(), display_key,
                                   [](std::string_view k, const ChangedSample& s) { return k < s.key; });
  const auto index = at - list.begin();
  list.insert(at, ChangedSample{std::string(display_key), std::move(columns)});
  sink.changed_reservations_.insert(sink.changed_reservations_.begin() + index, std::move(r));
  if (list.size() > sink.max_samples_) {
    list.pop_back();
    sink.changed_reservations_.pop_back();
  }
}

}  // namespace cw
