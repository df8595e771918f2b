// The snapshot sequence of bench/bench_tws.cpp done by @stoqey/ib:
//   node bench_stoqey.mjs <port> <iterations> <first client id> [max requests per second]
// Without the last argument @stoqey/ib paces its requests at its default (40/s).
// Prints one JSON line: {"iterations": n, "mean_ms": ..., "median_ms": ...}.
import { IBApi, EventName } from "@stoqey/ib";

const [port, iterations, firstClientId, maxReqPerSec] = process.argv.slice(2).map(Number);
const STEP_MS = 10000;

// Resolves once `done` says so for one of `events`; rejects after STEP_MS.
function until(ib, what, events, done) {
  return new Promise((resolve, reject) => {
    const handlers = [];
    const finish = (fn) => { clearTimeout(timer); for (const [e, h] of handlers) ib.off(e, h); fn(); };
    const timer = setTimeout(() => finish(() => reject(new Error(`${what}: timed out`))), STEP_MS);
    for (const e of events) {
      const h = (...args) => { if (done(e, args)) finish(resolve); };
      handlers.push([e, h]);
      ib.on(e, h);
    }
  });
}

async function sequence(clientId) {
  const ib = new IBApi(maxReqPerSec ? { host: "127.0.0.1", port, maxReqPerSec }
                                    : { host: "127.0.0.1", port });
  ib.on(EventName.error, () => {});  // farm notices arrive as errors
  let step = until(ib, "connect", [EventName.nextValidId], () => true);
  ib.connect(clientId);
  await step;

  step = until(ib, "managed accounts", [EventName.managedAccounts], () => true);
  ib.reqManagedAccts();
  await step;

  step = until(ib, "positions", [EventName.positionEnd], () => true);
  ib.reqPositions();
  await step;
  ib.cancelPositions();

  step = until(ib, "open orders", [EventName.openOrderEnd], () => true);
  ib.reqAllOpenOrders();
  await step;

  step = until(ib, "account summary", [EventName.accountSummaryEnd], () => true);
  ib.reqAccountSummary(1, "All", "AccountType,NetLiquidation,AvailableFunds");
  await step;
  ib.cancelAccountSummary(1);
  ib.disconnect();
}

const times = [];
for (let k = 0; k < iterations; ++k) {
  const t0 = process.hrtime.bigint();
  await sequence(firstClientId + k);
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
const mean = times.reduce((a, b) => a + b, 0) / times.length;
console.log(JSON.stringify({ iterations: times.length, mean_ms: mean,
                             median_ms: times[Math.floor(times.length / 2)] }));
process.exit(0);
