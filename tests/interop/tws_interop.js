// An independent TWS API client (@stoqey/ib, a Node.js port of the broker's API) against the
// simulator's TWS gateway: if a client we did not write connects, decodes every message
// without a complaint and sees what a market-data client expects, the gateway speaks the
// broker's protocol and not merely what our own client understands.
//
//   node tws_interop.js SIM_BINARY
//
// Starts the simulator on a free port, checks, prints one line per check and exits 0 when
// every check passed, 1 otherwise. Gives up by itself after a minute.
"use strict";

const { spawn } = require("node:child_process");
const { IBApi, EventName } = require("@stoqey/ib");

const simBinary = process.argv[2];
if (!simBinary) {
  console.error("usage: node tws_interop.js SIM_BINARY");
  process.exit(2);
}

const CLIENT_ID = 1100;
const stock = { symbol: "ABAT", secType: "STK", exchange: "SMART", currency: "USD" };
const results = [];
// Anything the client's decoder complains about (a field too many or too few, an unknown
// message) comes as an error event: every one fails the run unless a check expects it.
const errors = [];
let sim;

function check(name, ok, detail) {
  results.push({ name, ok: !!ok });
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${!ok && detail !== undefined ? `: ${detail}` : ""}`);
}

function finish(code) {
  if (sim) sim.kill("SIGTERM");
  const failed = results.filter((r) => !r.ok).length;
  console.log(`${results.length - failed} of ${results.length} checks passed`);
  process.exit(code ?? (failed ? 1 : 0));
}

setTimeout(() => {
  check("finished within a minute", false, "timed out");
  finish(1);
}, 60000).unref();

function startSim() {
  return new Promise((resolve, reject) => {
    sim = spawn(
      simBinary,
      ["--no-ws", "--tws-port", "0", "--tws-rate", "400", "--seed", "11", "--log", "warn"],
      { stdio: ["ignore", "pipe", "inherit"] },
    );
    let seen = "";
    sim.on("error", reject);
    sim.on("exit", (code) => reject(new Error(`simulator exited with ${code}`)));
    sim.stdout.on("data", (chunk) => {
      seen += chunk.toString();
      const m = seen.match(/listening on tws:\/\/127\.0\.0\.1:(\d+)/);
      if (m) resolve(Number(m[1]));
    });
  });
}

// Resolves with the first value `test` returns that is not undefined, for events of `name`.
function waitFor(api, name, test, what, ms = 15000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      api.off(name, listener);
      reject(new Error(`no ${what} within ${ms} ms`));
    }, ms);
    function listener(...args) {
      const value = test(...args);
      if (value !== undefined) {
        clearTimeout(timer);
        api.off(name, listener);
        resolve(value);
      }
    }
    api.on(name, listener);
  });
}

// Mirrors the depth table by side and position; positions must stay put.
class DepthMirror {
  constructor() {
    this.rows = new Map();
    this.problems = [];
    this.ops = [0, 0, 0];
  }
  apply(position, operation, side, price) {
    const key = `${side}:${position}`;
    const live = this.rows.has(key);
    if (operation === 0 && live) this.problems.push(`insert on live ${key}`);
    if (operation !== 0 && !live) this.problems.push(`op ${operation} on free ${key}`);
    if (operation === 2) this.rows.delete(key);
    else this.rows.set(key, price);
    this.ops[operation] += 1;
  }
  best(side) {
    let best;
    for (const [key, price] of this.rows) {
      if (!key.startsWith(`${side}:`)) continue;
      if (best === undefined || (side === 1 ? price > best : price < best)) best = price;
    }
    return best;
  }
}

async function main() {
  const port = await startSim();
  check("simulator announces its gateway", port > 0);

  const api = new IBApi({ host: "127.0.0.1", port, clientId: CLIENT_ID });
  const infos = [];
  api.on(EventName.error, (err, code, reqId) => errors.push({ message: err.message, code, reqId }));
  api.on(EventName.info, (message, code) => infos.push({ message, code }));

  const server = waitFor(api, EventName.server, (version, time) => ({ version, time }), "server hello");
  const accounts = waitFor(api, EventName.managedAccounts, (a) => a, "managed accounts");
  const nextId = waitFor(api, EventName.nextValidId, (id) => id, "next valid id");
  api.connect(CLIENT_ID);
  const hello = await server;
  check("negotiates server version 176", hello.version === 176, hello.version);
  check("connection time reads like the broker's", /^\d{8} \d{2}:\d{2}:\d{2} UTC$/.test(hello.time), hello.time);
  check("managed accounts", (await accounts) === "DU1234567");
  check("next valid order id", (await nextId) === 1);

  // Company information, and a symbol nobody knows.
  const details = waitFor(api, EventName.contractDetails, (reqId, d) => (reqId === 1 ? d : undefined), "contract details");
  const detailsEnd = waitFor(api, EventName.contractDetailsEnd, (reqId) => (reqId === 1 ? true : undefined), "contract details end");
  const unknown = waitFor(api, EventName.error, (err, code, reqId) => (reqId === 2 ? code : undefined), "error for ZZZZ");
  api.reqContractDetails(1, stock);
  api.reqContractDetails(2, { ...stock, symbol: "ZZZZ" });
  const d = await details;
  check("contract details for ABAT", d.contract.symbol === "ABAT" && d.contract.secType === "STK" && d.contract.conId > 0, JSON.stringify(d.contract));
  check(
    "long name, industry and category",
    /^[A-Z][a-z]+ .+ (Inc|Corp|Holdings Inc|Group Ltd)$/.test(d.longName) && d.industry && d.category,
    JSON.stringify({ longName: d.longName, industry: d.industry, category: d.category }),
  );
  check(
    "the fields after the secId list decode",
    d.secIdList?.[0]?.tag === "ISIN" && d.stockType === "COMMON" && d.suggestedSizeIncrement === 100 && d.timeZoneId === "US/Eastern",
    JSON.stringify({ secIdList: d.secIdList, stockType: d.stockType, suggested: d.suggestedSizeIncrement, tz: d.timeZoneId }),
  );
  check("contract details end", await detailsEnd);
  check("unknown symbol is error 200", (await unknown) === 200);

  // Market depth.
  const mirror = new DepthMirror();
  let depthRows = 0;
  const badRows = [];
  api.on(EventName.updateMktDepthL2, (reqId, position, marketMaker, operation, side, price, size, isSmartDepth) => {
    if (reqId !== 3) return;
    depthRows += 1;
    const sane =
      Number.isInteger(position) && position >= 0 && typeof marketMaker === "string" && marketMaker.length > 0 &&
      [0, 1, 2].includes(operation) && [0, 1].includes(side) && price > 0 && Number.isFinite(size) && size >= 0 &&
      isSmartDepth === true;
    if (!sane && badRows.length < 3) badRows.push([position, marketMaker, operation, side, price, size, isSmartDepth]);
    mirror.apply(position, operation, side, price);
  });
  // Trades and streaming ticks alongside.
  const trades = [];
  api.on(EventName.tickByTickAllLast, (reqId, tickType, time, price, size, attribs, exchange, conditions) => {
    if (reqId === 4) trades.push({ tickType, time, price, size, attribs, exchange, conditions });
  });
  const rtVolumes = [];
  const volumes = [];
  const quotes = {};
  api.on(EventName.tickString, (reqId, tickType, value) => {
    if (reqId === 5 && tickType === 48) rtVolumes.push(value);
  });
  api.on(EventName.tickSize, (reqId, tickType, value) => {
    if (reqId === 5 && tickType === 8) volumes.push(value);
  });
  api.on(EventName.tickPrice, (reqId, tickType, value) => {
    if (reqId === 5) quotes[tickType] = value;
  });
  const params = waitFor(api, EventName.tickReqParams, (reqId, minTick, bbo, perms) => (reqId === 5 ? { bbo, perms } : undefined), "tick request parameters");
  const dataType = waitFor(api, EventName.marketDataType, (reqId, type) => (reqId === 5 ? type : undefined), "market data type");

  api.reqMktDepth(3, stock, 10, true);
  api.reqTickByTickData(4, stock, "AllLast", 0, false);
  api.reqMktData(5, stock, "233", false, false);

  const p = await params;
  check("market data opens with its request parameters", p.bbo === "9c0001" && p.perms === 3, JSON.stringify(p));
  check("real-time market data type", (await dataType) === 1);

  const deadline = Date.now() + 30000;
  while ((depthRows < 400 || trades.length < 5 || rtVolumes.length < 5) && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
  }
  check("depth rows arrive", depthRows >= 400, depthRows);
  check("depth rows carry sane fields", badRows.length === 0, JSON.stringify(badRows));
  check("depth positions stay put", mirror.problems.length === 0, mirror.problems.slice(0, 3).join("; "));
  check("inserts, updates and deletes all occur", mirror.ops.every((n) => n > 0), mirror.ops.join(","));
  check("the book is not crossed", mirror.best(1) < mirror.best(0), `${mirror.best(1)} / ${mirror.best(0)}`);
  check("bid below ask in streaming quotes", quotes[1] > 0 && quotes[1] < quotes[2], JSON.stringify(quotes));

  const now = Date.now() / 1000;
  check("tick-by-tick AllLast trades arrive", trades.length >= 5, trades.length);
  check(
    "trades carry type, time, price, size and exchange",
    trades.every((t) => t.tickType === 2 && Math.abs(Number(t.time) - now) < 120 && t.price > 0 && t.size > 0 && /^[A-Z]+$/.test(t.exchange) && t.attribs.pastLimit === false),
    JSON.stringify(trades.slice(0, 2)),
  );
  const rt = /^\d+(\.\d+)?;\d+;\d{13};\d+;\d+(\.\d+)?;false$/;
  check("RT Volume texts", rtVolumes.length >= 5 && rtVolumes.every((v) => rt.test(v)), JSON.stringify(rtVolumes.slice(0, 2)));
  check("day volume only grows", volumes.length > 0 && volumes.every((v, i) => i === 0 || v >= volumes[i - 1]), JSON.stringify(volumes.slice(-3)));

  // A second client with the same id hears 326 and is disconnected.
  const twin = new IBApi({ host: "127.0.0.1", port, clientId: CLIENT_ID });
  const refused = waitFor(twin, EventName.info, (message, code) => (code === 326 ? message : undefined), "error 326");
  const dropped = waitFor(twin, EventName.disconnected, () => true, "disconnect of the second client");
  twin.on(EventName.error, () => {});
  twin.connect(CLIENT_ID);
  check("same client id again is refused with 326", /already in use/.test(await refused));
  check("and the gateway closes that connection", await dropped);

  // Cancelling stops the rows: after the answer to a later request no row may come.
  api.cancelMktDepth(3, true);
  api.cancelTickByTickData(4);
  api.cancelMktData(5);
  const answered = waitFor(api, EventName.currentTime, (t) => t, "current time");
  api.reqCurrentTime();
  await answered;
  const [rows, tradeCount, rtCount] = [depthRows, trades.length, rtVolumes.length];
  await new Promise((r) => setTimeout(r, 1000));
  check("cancel stops depth, trades and RT Volume", depthRows === rows && trades.length === tradeCount && rtVolumes.length === rtCount,
    `${depthRows - rows} rows, ${trades.length - tradeCount} trades, ${rtVolumes.length - rtCount} RT Volumes after`);

  const farm = infos.map((i) => i.code);
  check("farm notices 2104, 2106, 2158", [2104, 2106, 2158].every((c) => farm.includes(c)), JSON.stringify(farm));
  const unexpected = errors.filter((e) => !(e.reqId === 2 && e.code === 200));
  check("the client's decoder has no complaint", unexpected.length === 0, JSON.stringify(unexpected.slice(0, 3)));
  api.disconnect();
  twin.disconnect();
}

main().then(
  () => finish(),
  (err) => {
    check("run", false, `${err.message}; client errors: ${JSON.stringify(errors.slice(0, 3))}`);
    finish(1);
  },
);
