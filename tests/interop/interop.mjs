// Interop check: node interop.mjs <velk-sim> <tws_peer> <scenario.toml>
// 1. our client (tws_peer) runs the operation sequence against one simulator;
// 2. @stoqey/ib runs the same sequence against a fresh one, and what it decodes is checked
//    against the scenario;
// 3. the request frames both simulators recorded are compared field by field.
import { spawn, execFile } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { IBApi, EventName, SecType, OrderAction, OrderType, TimeInForce } from "@stoqey/ib";

const [simBin, peerBin, scenario] = process.argv.slice(2);
const ACCOUNT = "DU1234567";
const STEP_MS = 10000;
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

function startSim(log) {
  const child = spawn(simBin, ["tws", "--scenario", scenario, "--request-log", log],
                      { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("simulator did not start")), STEP_MS);
    createInterface({ input: child.stdout }).once("line", (line) => {
      clearTimeout(timer);
      const m = /127\.0\.0\.1:(\d+)/.exec(line);
      m ? resolve({ child, port: Number(m[1]) }) : reject(new Error(`bad start line: ${line}`));
    });
  });
}

function stopSim(sim) {
  return new Promise((resolve) => { sim.child.once("exit", resolve); sim.child.kill("SIGTERM"); });
}

// Resolves with the collected events once `done` says so; rejects after STEP_MS.
function collect(ib, what, events, done) {
  return new Promise((resolve, reject) => {
    const items = [];
    const handlers = [];
    const finish = (fn) => { clearTimeout(timer); for (const [e, h] of handlers) ib.off(e, h); fn(); };
    const timer = setTimeout(() => finish(() => reject(new Error(`${what}: timed out`))), STEP_MS);
    for (const e of events) {
      const h = (...args) => {
        items.push({ e, args });
        if (done(e, args, items)) finish(() => resolve(items));
      };
      handlers.push([e, h]);
      ib.on(e, h);
    }
  });
}

async function runStoqey(port) {
  const ib = new IBApi({ host: "127.0.0.1", port });
  ib.on(EventName.error, () => {});  // notices arrive as errors; checked where they matter
  const ready = collect(ib, "connect", [EventName.nextValidId], () => true);
  ib.connect(7);
  const firstId = (await ready)[0].args[0];

  let items = collect(ib, "managed accounts", [EventName.managedAccounts], () => true);
  ib.reqManagedAccts();
  check((await items)[0].args[0].split(",").filter(Boolean).join() === "DU1234567,DU7654321",
        "managed accounts list");

  items = collect(ib, "positions", [EventName.position, EventName.positionEnd],
                  (e) => e === EventName.positionEnd);
  ib.reqPositions();
  const rows = (await items).filter((i) => i.e === EventName.position);
  ib.cancelPositions();
  check(rows.length === 3, "three position rows");
  const tsla = rows.find((r) => r.args[1].symbol === "TSLA");
  check(tsla && tsla.args[0] === ACCOUNT && tsla.args[2] === -20 && tsla.args[3] === 210.25 &&
        tsla.args[1].conId === 76792991, "TSLA short position decoded");

  items = collect(ib, "open orders", [EventName.openOrder, EventName.orderStatus, EventName.openOrderEnd],
                  (e) => e === EventName.openOrderEnd);
  ib.reqAllOpenOrders();
  const open = (await items).filter((i) => i.e === EventName.openOrder);
  check(open.map((o) => o.args[0]).join() === "7,8", "open order ids");
  const o7 = open.find((o) => o.args[0] === 7);
  check(o7 && o7.args[2].orderType === "LMT" && o7.args[2].lmtPrice === 140 &&
        o7.args[2].tif === "GTC" && o7.args[2].account === ACCOUNT &&
        o7.args[3].status === "Submitted" && o7.args[1].symbol === "AAPL", "open order 7 decoded");

  items = collect(ib, "account summary", [EventName.accountSummary, EventName.accountSummaryEnd],
                  (e) => e === EventName.accountSummaryEnd);
  ib.reqAccountSummary(1, "All", "AccountType,NetLiquidation,AvailableFunds,$LEDGER:ALL");
  const summary = (await items).filter((i) => i.e === EventName.accountSummary);
  ib.cancelAccountSummary(1);
  check(summary.some((s) => s.args[1] === ACCOUNT && s.args[2] === "NetLiquidation" &&
                     s.args[3] === "100250.75" && s.args[4] === "USD"), "net liquidation row");
  check(summary.filter((s) => s.args[2] === "UnrealizedPnL").length === 2, "ledger rows per currency");

  items = collect(ib, "pnl", [EventName.pnl], () => true);
  ib.reqPnL(2, ACCOUNT);
  const pnl = (await items)[0].args;
  ib.cancelPnL(2);
  check(pnl[0] === 2 && pnl[1] === 125.5 && pnl[2] === 1250 && pnl[3] === 30, "pnl decoded");

  const contract = { symbol: "AAPL", secType: SecType.STK, exchange: "SMART", currency: "USD" };
  items = collect(ib, "market order", [EventName.orderStatus, EventName.execDetails, EventName.commissionReport],
                  (e, a, all) => all.some((i) => i.e === EventName.commissionReport));
  ib.placeOrder(firstId, contract, { action: OrderAction.BUY, totalQuantity: 10,
                                      orderType: OrderType.MKT, tif: TimeInForce.DAY, account: ACCOUNT, transmit: true });
  const fill = await items;
  const filled = fill.find((i) => i.e === EventName.orderStatus && i.args[1] === "Filled");
  check(filled && filled.args[2] === 10 && filled.args[4] === 190.25, "market order filled");
  const exec = fill.find((i) => i.e === EventName.execDetails);
  check(exec && exec.args[0] === -1 && exec.args[2].side === "BOT" && exec.args[2].shares === 10,
        "execution decoded");

  items = collect(ib, "limit order", [EventName.orderStatus],
                  (e, a) => a[0] === firstId + 1 && a[1] === "Submitted");
  ib.placeOrder(firstId + 1, contract, { action: OrderAction.SELL, totalQuantity: 5,
                                          orderType: OrderType.LMT, lmtPrice: 190.25, tif: TimeInForce.GTC, account: ACCOUNT, transmit: true });
  await items;

  items = collect(ib, "cancel", [EventName.orderStatus], (e, a) => a[1] === "Cancelled");
  ib.cancelOrder(firstId + 1);
  check((await items).at(-1).args[0] === firstId + 1, "cancel confirmed");

  items = collect(ib, "matching symbols", [EventName.symbolSamples], () => true);
  ib.reqMatchingSymbols(3, "AP");
  const samples = (await items)[0].args[1];
  check(samples.length === 1 && samples[0].contract.symbol === "AAPL" &&
        samples[0].contract.conId === 265598 && samples[0].derivativeSecTypes.join() === "OPT,WAR,CFD",
        "symbol samples decoded");

  items = collect(ib, "contract details", [EventName.contractDetails, EventName.contractDetailsEnd],
                  (e) => e === EventName.contractDetailsEnd);
  ib.reqContractDetails(4, contract);
  const details = (await items).filter((i) => i.e === EventName.contractDetails);
  const d = details[0]?.args[1];
  check(details.length === 1 && d.longName === "APPLE INC" && d.minTick === 0.01 &&
        d.contract.conId === 265598 && d.tradingHours.startsWith("20250210:0400"),
        "contract details decoded");

  items = collect(ib, "market data", [EventName.tickPrice], (e, a) => a[0] === 5 && a[1] === 1);
  ib.reqMktData(5, contract, "", false, false);
  const bid = (await items).at(-1).args;
  ib.cancelMktData(5);
  ib.reqMarketDataType(3);
  check(bid[2] === 190.24, `bid tick decoded (${bid[2]})`);
  // A request with an answer last, so the two before it have left the send queue.
  items = collect(ib, "managed accounts again", [EventName.managedAccounts], () => true);
  ib.reqManagedAccts();
  await items;
  ib.disconnect();
}

function frames(log) {
  return readFileSync(log, "utf8").trim().split("\n").map((l) => JSON.parse(l));
}

// Request fields that legitimately differ: the advertised version range, and request ids each
// client chooses for itself (position = field index, msg id first).
const REQ_ID_FIELD = { 62: [2], 63: [2], 92: [1], 93: [1], 81: [1], 9: [2], 1: [2], 2: [2] };

// Fields where @stoqey/ib sends an empty field for a value it leaves undefined and we send the
// default IB's own clients send; TWS reads both the same. Allowed only as (ours, "") pairs.
const UNSET_AS_EMPTY = {
  3: { 2: "conId", 6: "strike", 25: "origin", 28: "parentId", 29: "blockOrder",
       30: "sweepToFill", 31: "displaySize", 32: "triggerMethod", 33: "outsideRth", 34: "hidden",
       36: "discretionaryAmt", 43: "shortSaleSlot", 45: "exemptCode", 46: "ocaType",
       49: "allOrNone", 52: "eTradeOnly", 53: "firmQuoteOnly", 55: "auctionStrategy",
       61: "overridePercentageConstraints", 66: "continuousUpdate", 77: "optOutSmartRouting",
       80: "notHeld", 84: "whatIf", 86: "solicited", 87: "randomizeSize", 88: "randomizePrice",
       96: "adjustableTrailingUnit", 105: "dontUseAutoPriceForHedge", 106: "isOmsContainer",
       107: "discretionaryUpToLimitPrice", 111: "autoCancelParent" },
  9: { 3: "conId", 7: "strike", 15: "includeExpired" },
  1: { 3: "conId", 7: "strike" },
};
const IB_DEFAULTS = new Set(["0", "0.0", "-1"]);

// Message versions where @stoqey/ib writes an older one than IB's own clients, which we follow
// (msg id -> [ours, theirs] for field 1); TWS accepts both.
const OLDER_VERSION = { 2: ["2", "1"] };

function compare(ours, theirs) {
  const a = ours.filter((f) => f.fields);
  const b = theirs.filter((f) => f.fields);
  check(a.length === b.length, `frame count ${a.length} vs ${b.length}: ` +
        `${a.map((f) => f.msg_id).join()} / ${b.map((f) => f.msg_id).join()}`);
  for (let k = 0; k < Math.min(a.length, b.length); ++k) {
    const x = a[k].fields, y = b[k].fields;
    if (x[0] !== y[0]) { check(false, `frame ${k}: msg id ${x[0]} vs ${y[0]}`); continue; }
    if (x.length !== y.length) { check(false, `msg ${x[0]}: ${x.length} fields vs ${y.length}`); }
    const skip = new Set(REQ_ID_FIELD[x[0]] ?? []);
    for (let i = 0; i < Math.max(x.length, y.length); ++i) {
      const older = OLDER_VERSION[x[0]];
      if (i === 1 && older && x[i] === older[0] && y[i] === older[1]) continue;
      const unset = UNSET_AS_EMPTY[x[0]]?.[i];
      if (unset && y[i] === "" && IB_DEFAULTS.has(x[i])) continue;
      if (!skip.has(i) && x[i] !== y[i]) check(false, `msg ${x[0]} field ${i}: "${x[i]}" vs "${y[i]}"`);
    }
  }
  return a.length;
}

const dir = mkdtempSync(join(tmpdir(), "velk-interop-"));
const ourLog = join(dir, "ours.jsonl"), theirLog = join(dir, "stoqey.jsonl");
let sim = await startSim(ourLog);
const peer = await new Promise((resolve) =>
  execFile(peerBin, [String(sim.port), ACCOUNT], { timeout: 60000 }, (err, stdout, stderr) =>
    resolve({ err, stdout, stderr })));
await stopSim(sim);
check(!peer.err, `our client failed: ${peer.stderr}`);
process.stdout.write(peer.stdout);

sim = await startSim(theirLog);
try {
  await runStoqey(sim.port);
} catch (e) {
  check(false, `@stoqey/ib: ${e.message}`);
}
await stopSim(sim);

const n = compare(frames(ourLog), frames(theirLog));
if (failures.length) {
  console.error(`interop FAILED:\n  ${failures.join("\n  ")}`);
  process.exit(1);
}
console.log(`interop ok: ${n} request frames identical apart from request ids`);
