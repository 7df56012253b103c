/*
 * Holds a complete Python program as one string constant, to be given to an interpreter together
 * with the path of an E57 file. The script first checks each 1024-byte page and strips its
 * checksum, giving one logical byte stream that the header, XML, point and image checks then read.
 * Offsets recorded in the file are physical and are converted before use. The JSON is printed as
 * the last step, so a breach leaves a traceback and no output to parse. The checks are Python
 * asserts, which the interpreter's -O option would switch off.
 */
#pragma once
// An E57 checker written in Python from the public format: page checksums
// (crcmod), XML (lxml), the compressed-vector section packet by packet, blob
// sections and the images' representations and poses. Any breach is an
// assertion failure (non-zero exit); it prints what the file holds as JSON.
// Arguments: the file; with a second argument blobs are given as their
// lengths instead of hex, and "pil" decodes each image with Pillow at its
// recorded size (and writes each blob, named as its image, into the folder of
// a third argument).

namespace quarlis::testing {

// Indentation inside the literal is Python syntax, and the text must not contain the closing
// delimiter. Physical offset 1030 lies at byte 6 of page 1 and becomes logical 1 * 1020 + 6 =
// 1026; an offset inside a checksum is refused. Integer fields are packed from the lowest bit up,
// less their minimum: bounds 10 to 13 need 2 bits, and stored bits 01 read back as 11. A packet
// stores its length minus one and may end in at most three zero bytes. Only the first scan is
// read, but all images are.
inline const char* kE57Check = R"PY(
import json, struct, sys
import crcmod.predefined
from lxml import etree
crc = crcmod.predefined.mkCrcFun('crc-32c')
raw = open(sys.argv[1], 'rb').read()
assert len(raw) % 1024 == 0 and len(raw) > 0, 'file length %d' % len(raw)
logical = bytearray()
for p in range(0, len(raw), 1024):
    page = raw[p:p + 1020]
    assert struct.unpack('>I', raw[p + 1020:p + 1024])[0] == crc(page), 'checksum of page %d' % (p // 1024)
    logical += page
def log(phys):
    assert phys % 1024 < 1020
    return phys // 1024 * 1020 + phys % 1024
sig, major, minor, flen, xoff, xlen, psize = struct.unpack_from('<8sIIQQQQ', logical, 0)
assert sig == b'ASTM-E57' and (major, minor) == (1, 0) and psize == 1024 and flen == len(raw)
xstart = log(xoff)
xml = bytes(logical[xstart:xstart + xlen])
assert len(xml) == xlen
assert all(b == 0 for b in logical[xstart + xlen:]), 'bytes after the XML'
ns = {'e': 'http://www.astm.org/COMMIT/E57/2010-e57-v1.0'}
root = etree.fromstring(xml)
assert root.tag == '{%s}e57Root' % ns['e'] and root.get('type') == 'Structure'
for el in root.iter():
    assert el.get('type') in ('Structure', 'Vector', 'CompressedVector', 'String', 'Integer', 'Float', 'Blob'), el.tag
out = {'xml': xml.decode('utf-8')}
scan = root.find('e:data3D/e:vectorChild', ns)
points = scan.find('e:points', ns)
proto = list(points.find('e:prototype', ns))
fields = []
for f in proto:
    name = etree.QName(f).localname
    if f.get('type') == 'Float':
        fields.append((name, 'f' if f.get('precision') == 'single' else 'd', 0, 0))
    else:
        lo, hi = int(f.get('minimum')), int(f.get('maximum'))
        fields.append((name, 'i', lo, max(1, (hi - lo).bit_length())))
count = int(points.get('recordCount'))
sec = log(int(points.get('fileOffset')))
sid, slen, dphys, iphys = struct.unpack_from('<B7xQQQ', logical, sec)
assert sid == 1 and iphys == 0
p = log(dphys)
assert p == sec + 32
end = sec + slen
values = {f[0]: [] for f in fields}
packets = []
while p < end:
    ptype, flags, plen1, nstreams = struct.unpack_from('<BBHH', logical, p)
    assert ptype == 1 and flags == 0 and nstreams == len(fields)
    plen = plen1 + 1
    assert plen % 4 == 0 and plen <= 65536
    lens = struct.unpack_from('<%dH' % nstreams, logical, p + 6)
    q = p + 6 + 2 * nstreams
    assert q + sum(lens) <= p + plen and p + plen - (q + sum(lens)) < 4
    assert all(b == 0 for b in logical[q + sum(lens):p + plen])
    for (name, kind, lo, bits), n in zip(fields, lens):
        buf = bytes(logical[q:q + n]); q += n
        if kind == 'f':
            values[name] += list(struct.unpack('<%df' % (n // 4), buf))
        elif kind == 'd':
            values[name] += list(struct.unpack('<%dd' % (n // 8), buf))
        else:
            v = int.from_bytes(buf, 'little')
            values[name] += [((v >> (k * bits)) & ((1 << bits) - 1)) + lo for k in range(n * 8 // bits)]
    packets.append([plen, list(lens)])
    p += plen
assert p == end, 'section length'
for name in values:
    assert len(values[name]) == count, (name, len(values[name]), count)
blobs = []
images = []
for img in root.findall('e:images2D/e:vectorChild', ns):
    jpeg = img.find('.//e:jpegImage', ns)
    at = log(int(jpeg.get('fileOffset')))
    bid, blen = struct.unpack_from('<B7xQ', logical, at)
    n = int(jpeg.get('length'))
    assert bid == 0 and blen == 16 + n
    blob = bytes(logical[at + 16:at + 16 + n])
    blobs.append(blob.hex() if len(sys.argv) < 3 else '%d' % n)
    def num(path, conv=float):
        el = img.find(path, ns)
        return None if el is None else conv(el.text)
    def txt(path):
        el = img.find(path, ns)
        return None if el is None else el.text
    rep = [etree.QName(c).localname for c in img if etree.QName(c).localname.endswith('Representation')]
    assert len(rep) == 1, rep
    r = img.find('e:' + rep[0], ns)
    assert r.get('type') == 'Structure'
    entry = {'name': txt('e:name'), 'description': txt('e:description'), 'representation': rep[0],
             'guid': txt('e:guid'), 'data3D': txt('e:associatedData3DGuid'),
             'width': int(r.find('e:imageWidth', ns).text), 'height': int(r.find('e:imageHeight', ns).text),
             'time': num('e:acquisitionDateTime/e:dateTimeValue'),
             'rotation': [num('e:pose/e:rotation/e:' + k) for k in 'wxyz'],
             'translation': [num('e:pose/e:translation/e:' + k) for k in 'xyz']}
    assert None not in entry['rotation'] and None not in entry['translation']
    assert abs(sum(v * v for v in entry['rotation']) - 1) < 1e-6, 'rotation quaternion not unit'
    for k in ('focalLength', 'pixelWidth', 'pixelHeight', 'principalPointX', 'principalPointY'):
        el = r.find('e:' + k, ns)
        if el is not None:
            assert el.get('type') == 'Float'
            entry[k] = float(el.text)
    if rep[0] == 'pinholeRepresentation':
        assert all(k in entry for k in ('focalLength', 'pixelWidth', 'pixelHeight', 'principalPointX', 'principalPointY'))
    elif rep[0] == 'sphericalRepresentation':
        assert 'pixelWidth' in entry and 'pixelHeight' in entry and 'focalLength' not in entry
    else:
        assert False, rep[0]
    if len(sys.argv) > 2 and sys.argv[2] == 'pil':
        import io
        from PIL import Image
        pic = Image.open(io.BytesIO(blob))
        pic.load()
        assert pic.format == 'JPEG' and pic.size == (entry['width'], entry['height']), (pic.format, pic.size)
        if len(sys.argv) > 3:
            open('%s/%s' % (sys.argv[3], entry['name']), 'wb').write(blob)
    images.append(entry)
out['packets'] = packets
out['values'] = values
out['blobs'] = blobs
out['section'] = [sec, slen]
out['xmlOffset'] = xoff
out['name'] = scan.find('e:name', ns).text
out['images'] = images
meta = {}
for k in ('description', 'sensorVendor', 'sensorModel', 'sensorSerialNumber', 'sensorSoftwareVersion'):
    el = scan.find('e:' + k, ns)
    meta[k] = None if el is None else el.text
for k in ('acquisitionStart', 'acquisitionEnd'):
    el = scan.find('e:%s/e:dateTimeValue' % k, ns)
    meta[k] = None if el is None else float(el.text)
out['meta'] = meta
print(json.dumps(out))
)PY";

}  // namespace quarlis::testing
