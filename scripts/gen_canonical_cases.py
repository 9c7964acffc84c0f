import json, random, rfc8785, struct
rng = random.Random(8785)
chars = ['a','b','Z','0',' ','"','\\','/','\u0007','\u001f','\t','\n','\r','\b','\f','\u007f','é','\u00e9','\u2028','\ue000','\uffff','😀','𝄞','\U0010ffff','\u0000']
def rstr(n=None):
    n = rng.randint(0,6) if n is None else n
    return ''.join(rng.choice(chars) for _ in range(n))
def rnum():
    c = rng.randint(0,7)
    if c==0: return rng.randint(-2**53, 2**53) * 1.0
    if c==1: return rng.uniform(-1e6,1e6)
    if c==2: return rng.choice([-1,1]) * 10.0**rng.randint(-30,30) * rng.random()
    if c==3: return struct.unpack('<d', struct.pack('<Q', rng.getrandbits(63)))[0]
    if c==4: return float(rng.randint(-1000,1000))
    if c==5: return rng.choice([0.0,-0.0,1e21,1e-7,1e-6,123e20,5e-324,1.7976931348623157e308, 0.1,0.2,0.30000000000000004])
    if c==6: return rng.random()*1e-300
    return rng.uniform(-1,1)
def rval(d=0):
    c = rng.randint(0, 6 if d<3 else 3)
    if c==0: return rnum()
    if c==1: return rstr()
    if c==2: return rng.choice([True,False,None])
    if c==3: return rnum()
    if c==4: return [rval(d+1) for _ in range(rng.randint(0,4))]
    return {rstr(rng.randint(0,3)): rval(d+1) for _ in range(rng.randint(0,5))}
out=[]
for i in range(40):
    v = {rstr(rng.randint(0,3)): rval(1) for _ in range(rng.randint(1,6))} if i%3 else rval(0)
    # finite numbers only
    txt = json.dumps(v, ensure_ascii=False, allow_nan=False)
    exp = rfc8785.dumps(v).decode('utf-8')
    assert ')cw"' not in txt and ')cw"' not in exp
    out.append((txt,exp))
with open('tests/cpp/json_canonical_cases.inc','w') as f:
    for t,e in out:
        f.write('    {R"cw(%s)cw",\n     R"cw(%s)cw"},\n' % (t,e))
print(len(out))
