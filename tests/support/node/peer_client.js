// An independent peer client for the peer sync tests, written from the
// wire protocol with node's built-in crypto only: derives the keys (scrypt,
// then HKDF-SHA256 under the two labels), computes the initiator's proof
// and checks the responder's, pulls the vector and the packets (AES-GCM,
// associated data "<origin>:<counter>", gzip), and fetches one blob in
// slices and decrypts it (associated data "blob:<id>").
// Usage: node peer_client.js <port> <password> <user> <peer id> <own id> <blob id>
// Prints one JSON object; exits 1 on any failure.
'use strict';
const crypto = require('crypto');
const http = require('http');
const zlib = require('zlib');

const [port, password, user, peerId, ownId, blobId] = process.argv.slice(2);

const stretched = crypto.scryptSync(Buffer.from(password, 'utf8'), Buffer.from(user, 'utf8'), 32,
  { N: 1 << 17, r: 8, p: 1, maxmem: 256 * 1024 * 1024 });
const hkdf = (label) => Buffer.from(crypto.hkdfSync('sha256', stretched, Buffer.from(user, 'utf8'),
  Buffer.from(label, 'utf8'), 32));
const relayKey = hkdf('qiv-relay-1');
const peerKey = hkdf('qiv-peer-1');
const hmac = (text) => crypto.createHmac('sha256', peerKey).update(Buffer.from(text, 'utf8')).digest('hex');

function open(sealed, aad) {
  const decipher = crypto.createDecipheriv('aes-256-gcm', relayKey, sealed.subarray(0, 12));
  decipher.setAAD(Buffer.from(aad, 'utf8'));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(12, sealed.length - 16)), decipher.final()]);
}

function request(method, path, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const all = { ...headers };
    if (body !== undefined) all['Content-Type'] = 'application/json';
    const req = http.request({ host: '127.0.0.1', port: Number(port), method, path: '/peer/v2' + path,
      headers: all, timeout: 20000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error('timed out')));
    if (body !== undefined) req.write(JSON.stringify(body));
    req.end();
  });
}

function expect(condition, what) {
  if (!condition) throw new Error(what);
}

async function main() {
  const out = { fingerprint: hmac('qiv-fp').slice(0, 16) };
  const nonceA = crypto.randomBytes(16).toString('hex');
  const start = await request('POST', '/auth/start', { body: { device_id: ownId, nonce_a: nonceA } });
  expect(start.status === 200, 'auth/start answered ' + start.status);
  const started = JSON.parse(start.body);
  const proved = started.device_id === undefined ? peerId : started.device_id;
  const expected = hmac(`RESP|${nonceA}|${started.nonce_b}|${proved}`);
  expect(crypto.timingSafeEqual(Buffer.from(expected), Buffer.from(started.proof_b)), 'proof_b does not verify');
  expect(proved === peerId, 'the peer proved another device id');
  const complete = await request('POST', '/auth/complete', { body: {
    device_id: ownId, device_name: 'node peer', nonce_a: nonceA,
    proof_a: hmac(`INIT|${nonceA}|${started.nonce_b}|${ownId}`) } });
  expect(complete.status === 200, 'auth/complete answered ' + complete.status);
  const auth = { Authorization: 'Qiv-Session ' + JSON.parse(complete.body).session };

  const vector = await request('GET', '/vector', { headers: auth });
  expect(vector.status === 200, 'vector answered ' + vector.status);
  out.vector = JSON.parse(vector.body).vectors;

  const changes = await request('GET', '/changes?have=' + encodeURIComponent('{}') + '&limit=100', { headers: auth });
  expect(changes.status === 200, 'changes answered ' + changes.status);
  out.packets = JSON.parse(changes.body).changes.map((p) => zlib.gunzipSync(
    open(Buffer.from(p.payload, 'base64'), `${p.origin_device_id}:${p.counter}`)).toString('utf8'));

  const slices = [];
  let total = Infinity;
  for (let offset = 0; offset < total; offset += 524288) {
    const slice = await request('GET', '/blobs/' + blobId,
      { headers: { ...auth, Range: `bytes=${offset}-${offset + 524287}` } });
    expect(slice.status === 206, 'blob slice answered ' + slice.status);
    total = Number(/\/(\d+)$/.exec(slice.headers['content-range'])[1]);
    slices.push(slice.body);
  }
  out.blobSha256 = crypto.createHash('sha256').update(open(Buffer.concat(slices), 'blob:' + blobId)).digest('hex');
  out.slices = slices.length;
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + '\n');
  process.exit(1);
});
