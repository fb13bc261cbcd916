// Test pages tell the test server what they saw.
var REPORT_URL = location.protocol === "lumoria-shell:" ? "http://127.0.0.1:3000/report" : "/report";
function report(obj) {
  return fetch(REPORT_URL, { method: "POST", mode: "no-cors", body: JSON.stringify(obj) });
}
// How a promise settles within `ms`: {state: "resolved"|"rejected"|"pending", value}.
function settle(p, ms) {
  return Promise.race([
    Promise.resolve(p).then(
      function (v) { return { state: "resolved", value: v === undefined ? null : v }; },
      function (e) { return { state: "rejected", value: e instanceof Error ? "Error: " + e.message : e }; }),
    new Promise(function (r) { setTimeout(function () { r({ state: "pending" }); }, ms || 5000); })
  ]);
}
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
