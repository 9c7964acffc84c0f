// The frame of the spill files: a header outside the payload digest, the
// payload hashed as it goes out whatever the sizes of its pieces, the
// header patched at the end; and the full reads and range digests that
// the readers check it with. BLAKE3's own one-shot hash is the oracle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "lib/checksummed_file.h"
#include "lib/error.h"
#include "lib/temp_dir.h"
#include "support/bytes_support.h"
#include "support/distinct_support.h"

namespace cw {
namespace {

using testing_support::blake3_of;
using testing_support::expect_error;
using testing_support::read_file;
using testing_support::TmpdirTest;

class ChecksummedFileTest : public TmpdirTest {};

TEST_F(ChecksummedFileTest, HeaderStaysOutsideTheDigestAndIsPatchedLast) {
  CreatedTempFile file = create_temp_file_in(root_);
  // A buffer smaller than some pieces: those go around it.
  ChecksummedFileWriter writer(file.fd.get(), 16);
  writer.put_header("....", 4);
  const std::string big(40, 'b');
  writer.put("abc", 3);
  writer.put(big.data(), big.size());
  writer.put("defgh", 5);
  writer.put_u32_le(0x01020304);
  writer.put_u64_le(7);
  const std::string payload =
      "abc" + big + "defgh" + std::string("\x04\x03\x02\x01", 4) + std::string("\x07\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(writer.payload_written(), payload.size());
  writer.flush();
  EXPECT_EQ(writer.payload_digest(), blake3_of(payload));
  writer.seal("HEAD", 4, 0);
  file.fd.close_checked();
  EXPECT_EQ(read_file(file.path), "HEAD" + payload);
}

TEST_F(ChecksummedFileTest, AHeaderLargerThanTheBufferStaysOutsideTheDigest) {
  CreatedTempFile file = create_temp_file_in(root_);
  ChecksummedFileWriter writer(file.fd.get(), 8);
  const std::string header(20, 'h');
  writer.put_header(header.data(), header.size());
  writer.put("payload", 7);
  writer.flush();
  EXPECT_EQ(writer.payload_digest(), blake3_of("payload"));
  writer.seal("H", 1, 0);
  file.fd.close_checked();
  EXPECT_EQ(read_file(file.path), "H" + std::string(19, 'h') + "payload");
}

TEST_F(ChecksummedFileTest, AnEmptyPayloadHasTheDigestOfNothing) {
  CreatedTempFile file = create_temp_file_in(root_);
  ChecksummedFileWriter writer(file.fd.get(), 8192);
  const std::uint8_t placeholder[92] = {};
  writer.put_header(placeholder, sizeof placeholder);
  writer.flush();
  EXPECT_EQ(writer.payload_digest(), blake3_of(""));
  writer.seal("CW", 2, 0);
  file.fd.close_checked();
  EXPECT_EQ(read_file(file.path), "CW" + std::string(90, '\0'));
}

TEST_F(ChecksummedFileTest, FullReadsAndRangeDigests) {
  const std::filesystem::path p = root_ / "ten";
  std::ofstream(p, std::ios::binary) << "0123456789";
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  UniqueFd owned(fd);
  char buf[16] = {};
  EXPECT_TRUE(read_exact_fd(fd, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_TRUE(read_exact_fd(fd, buf, 6));
  EXPECT_FALSE(read_exact_fd(fd, buf, 1));  // at the end of the file
  EXPECT_TRUE(pread_exact_fd(fd, buf, 8, 2));
  EXPECT_EQ(std::string(buf, 8), "23456789");
  EXPECT_FALSE(pread_exact_fd(fd, buf, 3, 8));

  // Pieces smaller than the range, and a range the file does not hold.
  EXPECT_EQ(hash_file_range(fd, 2, 8, 3, nullptr), blake3_of("23456789"));
  EXPECT_EQ(hash_file_range(fd, 0, 0, 3, nullptr), blake3_of(""));
  EXPECT_EQ(hash_file_range(fd, 2, 9, 3, nullptr), std::nullopt);
  const CancelFlag cancel;
  EXPECT_EQ(hash_file_range(fd, 0, 10, 4, &cancel), blake3_of("0123456789"));
  cancel.set();
  EXPECT_EQ(expect_error([&] { hash_file_range(fd, 0, 10, 4, &cancel); }).code(), ErrorCode::Cancelled);
}

}  // namespace
}  // namespace cw
