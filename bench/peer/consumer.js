// A plain Node.js consumer of the relay's WebSocket stream, the peer the load benchmark holds
// the viewer against: it subscribes to SYMBOL, decodes every binary message with msgpackr and
// applies each depth row (and each snapshot row) to a Map keyed by side and position, as a
// book would. Nothing is drawn.
//
//   node consumer.js URL SYMBOL
//
// Once a second it prints one line: `<seconds since start> <messages> <depth rows applied>`,
// both counts since the start.
'use strict';

const WebSocket = require('ws');
const { unpack } = require('msgpackr');

const [url, symbol] = process.argv.slice(2);
if (!url || !symbol) {
  console.error('usage: node consumer.js URL SYMBOL');
  process.exit(2);
}

const book = new Map();
let messages = 0;
let rows = 0;

function apply(side, position, operation, price, size, maker) {
  const key = side + ':' + position;
  if (operation === 2) {
    book.delete(key);
  } else {
    book.set(key, { price, size, maker });
  }
  rows++;
}

const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 16 * 1024 * 1024 });
ws.on('open', () => ws.send(JSON.stringify({ action: 'subscribe', symbol })));
ws.on('message', (data, isBinary) => {
  if (!isBinary) return;
  let m;
  try {
    m = unpack(data);
  } catch (e) {
    return;
  }
  messages++;
  if (m.type === 'depth') {
    apply(m.side, m.position, m.operation, m.price, m.size, m.exchange);
  } else if (m.type === 'snapshot') {
    for (const r of m.bids || []) apply(r.side, r.position, 0, r.price, r.size, r.exchange);
    for (const r of m.asks || []) apply(r.side, r.position, 0, r.price, r.size, r.exchange);
  }
});
ws.on('close', () => process.exit(0));
ws.on('error', (e) => {
  console.error('consumer: ' + e.message);
  process.exit(1);
});

const start = process.hrtime.bigint();
setInterval(() => {
  const t = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(`${t.toFixed(3)} ${messages} ${rows}\n`);
}, 1000);
