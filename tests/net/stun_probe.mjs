// Asks STUN servers, from one local UDP port, which address and port they see; prints one JSON
// line: [{"server":"ADDR:PORT","mapped":"ADDR:PORT"|null}, ...]. It shows the kind of NAT in
// front of this namespace: one mapping for every server (endpoint independent) or one per
// server (symmetric).
//
//   node stun_probe.mjs <local port> <server:port>...
import crypto from 'node:crypto';
import dgram from 'node:dgram';

const [localPort, ...servers] = process.argv.slice(2);
const sock = dgram.createSocket('udp4');
await new Promise((r) => sock.bind(Number(localPort), r));
const pending = new Map();
sock.on('message', (msg) => {
  if (msg.length < 20 || msg.readUInt16BE(0) !== 0x0101) return;
  const id = msg.subarray(8, 20).toString('hex');
  const done = pending.get(id);
  if (!done) return;
  for (let o = 20; o + 4 <= msg.length;) {
    const type = msg.readUInt16BE(o);
    const len = msg.readUInt16BE(o + 2);
    if (type === 0x0020 && len >= 8) {
      const port = msg.readUInt16BE(o + 6) ^ 0x2112;
      const a = msg.readUInt32BE(o + 8) ^ 0x2112a442;
      done(`${a >>> 24}.${(a >>> 16) & 255}.${(a >>> 8) & 255}.${a & 255}:${port}`);
      return;
    }
    o += 4 + len + ((4 - (len % 4)) % 4);
  }
});
const ask = (server) =>
  new Promise((resolve) => {
    const [addr, port] = server.split(':');
    const id = crypto.randomBytes(12);
    const req = Buffer.alloc(20);
    req.writeUInt16BE(0x0001, 0);
    req.writeUInt32BE(0x2112a442, 4);
    id.copy(req, 8);
    let tries = 0;
    const timer = setInterval(() => {
      if (++tries > 10) {
        clearInterval(timer);
        resolve(null);
      } else sock.send(req, Number(port), addr);
    }, 200);
    sock.send(req, Number(port), addr);
    pending.set(id.toString('hex'), (mapped) => {
      clearInterval(timer);
      resolve(mapped);
    });
  });
const out = [];
for (const server of servers) out.push({ server, mapped: await ask(server) });
console.log(JSON.stringify(out));
sock.close();
