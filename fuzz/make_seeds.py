#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/: valid examples of each format plus edge cases.
Run again after changing it; libFuzzer names its own finds by digest, these keep readable names."""
import io, json, os, struct, tarfile, zipfile, zlib

here = os.path.dirname(os.path.abspath(__file__))

def put(target, name, data):
    folder = os.path.join(here, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode())

def zip_bytes(members, links=()):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
        for name, target in links:
            info = zipfile.ZipInfo(name)
            info.external_attr = (0o120777 << 16)
            z.writestr(info, target)
    return buf.getvalue()

# Settings catalogue values.
for n, v in {'int': '42', 'float': '1.5', 'text': "'kolvrane'", 'list': "['lo', 'eth0']",
             'dict': "{'a': 1, 'b': [True, None]}", 'json': '{"a": [1, 2.5e3, "x"]}', 'bool': 'True',
             'nested': '[[[[1]]]]', 'bad': "{'a': }"}.items():
    put('catalog_value', n, v)

# Command lines, one argument per line.
put('cmdline', 'plain', '--nonetwork\n--vorn-url=https://127.0.0.1:1/\n-v')
put('cmdline', 'values', '--log-level\nDEBUG\n--serial\n1234567890123')
put('cmdline', 'prefix', '--nonet\n--\n-')
put('cmdline', 'empty', '')

# Beacon datagrams.
datagram = {"ip": "127.0.0.1", "port": 2020, "uuid": "c0ffee00-0000-4000-8000-000000000001", "name": "Box 7",
            "type": "_kolvrane-control._tcp", "protocol": "TCP",
            "properties": {"serial_number": "1234567890123", "mode": "app"}, "interval": 500.0}
put('beacon', 'valid', json.dumps(datagram))
put('beacon', 'missing', json.dumps({k: v for k, v in datagram.items() if k != 'port'}))
put('beacon', 'wrong_kind', json.dumps({**datagram, 'port': '2020'}))
put('beacon', 'array', '[1, 2, 3]')

# Frames: length (whole frame, big-endian) then payload.
def frame(payload):
    return struct.pack('>i', len(payload) + 4) + payload
put('frame_reader', 'two', frame(b'{"cmd": "info"}') + frame(b''))
put('frame_reader', 'short', struct.pack('>i', 100) + b'abc')
put('frame_reader', 'negative', struct.pack('>i', -5))
put('frame_reader', 'huge', struct.pack('>i', 0x7fffffff))
put('frame_reader', 'below_min', struct.pack('>i', 3))

# JSON texts.
for n, v in {'object': '{"a": [1, -2.5e-3, true, false, null, "\\u00e9\\ud83d\\ude00"]}',
             'dup': '{"a": 1, "a": 2}', 'big': '18446744073709551616', 'deep': '[' * 600 + ']' * 600,
             'escapes': '"\\"\\\\\\/\\b\\f\\n\\r\\t"', 'bad_utf8': b'"\xff"', 'nan': 'NaN',
             'space': ' \t\r\n1 ', 'lone_surrogate': '"\\ud800"'}.items():
    put('read_json', n, v)

# Byte strings.
put('json_bytes', 'tagged', '{"data": {"__class__": "bytes", "__value__": [0, 1, 255]}}')
put('json_bytes', 'out_of_range', '{"__class__": "bytes", "__value__": [256]}')
put('json_bytes', 'not_list', '{"__class__": "bytes", "__value__": "x"}')
put('json_bytes', 'nested', '[{"__class__": "bytes", "__value__": []}, {"k": {"__class__": "other"}}]')

# Stores in their three forms.
put('storage', 'json', '{\n    "v": 1,\n    "name": "x"\n}')
put('storage', 'csv', 'v,1\r\n"a,b","c""d"\r\n')
put('storage', 'csv_bad', 'v,1\r\nonly\r\n')
cbor_map = bytes([0xa2, 0x61, 0x76, 0x01, 0x61, 0x62, 0x43, 0x00, 0x01, 0x02])  # {"v": 1, "b": h'000102'}
put('storage', 'cbor', cbor_map)
put('storage', 'cbor_truncated', cbor_map[:5])
put('storage', 'empty', '')

# Preferences.
put('preferences', 'valid', '{"window": [10, 20], "tab": "devices"}')
put('preferences', 'array', '[]')
put('preferences', 'broken', '{"window": ')

# Token answers.
put('token_answer', 'valid', json.dumps({"access_token": "a", "refresh_token": "r", "token_type": "Bearer",
                                         "expires_in": 3600}))
put('token_answer', 'null_token', json.dumps({"access_token": None, "refresh_token": "r",
                                              "token_type": "Bearer", "expires_in": 3600}))
put('token_answer', 'text_expiry', json.dumps({"access_token": "a", "refresh_token": "r",
                                               "token_type": "Bearer", "expires_in": "3600"}))

# Software-updates answers.
def component(slug, version):
    return {"name": "N " + slug, "slug": slug, "version": version, "url": "https://127.0.0.1:9/f.zip",
            "hash_sha512": "00", "changes": "c"}
answer = {"software_bundles": {"kestra16": {"name": "Kestra", "description": "d", "versions": [
    {"version": "1.10.0", "components": [component("panel-kestra16", "1.10.0"), component("firmware-kestra16", "2")]},
    {"version": "1.2.0", "components": [component("effects-vellum", "1.0.0"), component("unknowntype-x", "1")]}]}}}
put('software_bundles', 'valid', json.dumps(answer))
put('software_bundles', 'bad_version', json.dumps({"software_bundles": {"x": {"name": "X", "versions": [
    {"version": "a.b", "components": []}]}}}))
put('software_bundles', 'not_object', '{"software_bundles": []}')

# Firmware bundles.
part = bytes(range(64))
info = {"bundle_id": "1", "bundle_objects": [{"obj_name": "cpu.bin", "obj_type": 1, "rev": "1",
                                              "crc32": zlib.crc32(part), "size": len(part)}]}
put('firmware_bundle', 'valid', zip_bytes([('bundle_info', json.dumps(info)), ('cpu.bin', part)]))
put('firmware_bundle', 'missing_member', zip_bytes([('bundle_info', json.dumps(info))]))
put('firmware_bundle', 'bad_info', zip_bytes([('bundle_info', '{"bundle_id": ')]))
put('firmware_bundle', 'not_zip', 'plain text')

# Archives: good ones and escapes.
put('archive', 'zip', zip_bytes([('a/b.txt', 'hello'), ('c.txt', '')]))
put('archive', 'zip_parent', zip_bytes([('../evil.txt', 'x')]))
put('archive', 'zip_absolute', zip_bytes([('/tmp/evil.txt', 'x')]))
put('archive', 'zip_link_out', zip_bytes([('a.txt', 'x')], links=[('link', '../../outside')]))
put('archive', 'zip_link_then_write', zip_bytes([('d/f.txt', 'x')], links=[('d2', '..')]))
tar = io.BytesIO()
with tarfile.open(fileobj=tar, mode='w:gz') as t:
    data = b'tar member'
    ti = tarfile.TarInfo('t/m.txt'); ti.size = len(data); t.addfile(ti, io.BytesIO(data))
put('archive', 'targz', tar.getvalue())

# Device answers to the boot loader.
put('boot_reply', 'valid', '{"header": [64, 0, 1], "data": {"__class__": "bytes", "__value__": [1, 2]}}')
put('boot_reply', 'error', '{"header": [255, 3, 0]}')
put('boot_reply', 'short', '{"header": [64]}')
put('boot_reply', 'wrong_kind', '{"header": ["64", 0, 1]}')

# Kernel settings files.
put('sysctl', 'typical', '# comment\nkern.maxfiles=1024\n\nkern.maxfilesperproc = 512\nnoequals\nkern.maxfiles=9\n')
put('sysctl', 'crlf', 'a=1\r\nb=\r\n=c\r\n')

# Property lists.
plist = ('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
         '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<plist version="1.0"><dict>'
         '<key>Label</key><string>kolvrane.server</string><key>RunAtLoad</key><true/>'
         '<key>CFBundleShortVersionString</key><string>1.2.3</string></dict></plist>\n')
put('plist', 'valid', plist)
put('plist', 'no_run', plist.replace('<key>RunAtLoad</key><true/>', ''))
put('plist', 'entity', '<!DOCTYPE x [<!ENTITY a "aaaa">]><plist><dict><key>RunAtLoad</key><false/></dict></plist>')

# Markup (first byte: the visible start position).
for n, v in {'simple': '\x03<b>bold</b> text &amp; <i>it</i>', 'br': '\x00a<br>b</br>c',
             'refs': '\x01&#233;&#x1F600;&unknown;&#;', 'unclosed': '\x05<a href="x">link <b>deep',
             'styled': '\x02<h3 style="margin-left:10;">Panel: 1.0</h3><h4>fix</h4>'}.items():
    put('markup', n, v)

# Version texts, three per input.
put('version', 'plain', '1.2\n1.2.0\n1.10')
put('version', 'zero', '0\n0.0.0\n0.1')
put('version', 'invalid', '1..2\nx\n1')
put('version', 'large', '99999999999999999999\n1.2.3.4.5.6\n01.2')

# Flash rules files.
put('rules', 'typical', '[("ATMEL", ("JLink", ("atmel.jlink",))), ("IMX", ("JLink", ("imx.jlink", "5")))]')
put('rules', 'parallel', '[[("A", ("JLink", ("a.jlink",))), ("B", ("OpenOCD", ("in.bin", "board.cfg")))], ("W", ("Sleep", (2.5,)))]')
put('rules', 'escapes', "[('M', ('manual', ('Press \\'OK\\'\\n',))), (r'R', ('FlashCat', (r'x.bin',)))]  # comment")
put('rules', 'path', '[("X", ("JLink", ("../etc/passwd",)))]')
put('rules', 'code', '__import__("os").system("true")')
put('rules', 'deep', '(' * 20 + ')' * 20)
