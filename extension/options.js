"use strict";
// The sites that asked, with the user's answer; withdraw or forget each.
const api = globalThis.browser ?? globalThis.chrome;

async function sites() {
  return (await api.storage.local.get("sites")).sites ?? {};
}

async function change(origin, allowed) {
  const all = await sites();
  if (allowed === null) delete all[origin];
  else all[origin] = { allowed, decided: new Date().toISOString() };
  await api.storage.local.set({ sites: all });
}

function button(text, className, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = text;
  b.className = className;
  b.addEventListener("click", onClick);
  return b;
}

async function show() {
  const all = await sites();
  const body = document.getElementById("sites");
  body.replaceChildren();
  const origins = Object.keys(all).sort();
  document.getElementById("none").hidden = origins.length > 0;
  for (const origin of origins) {
    const site = all[origin];
    const row = document.createElement("tr");
    row.dataset.origin = origin;
    for (const text of [origin, site.allowed ? "allowed" : "refused", site.decided ?? ""]) {
      const cell = document.createElement("td");
      cell.textContent = text;
      row.append(cell);
    }
    const actions = document.createElement("td");
    if (site.allowed) actions.append(button("Withdraw", "withdraw", () => change(origin, false)));
    else actions.append(button("Allow", "allow", () => change(origin, true)));
    actions.append(button("Forget", "forget", () => change(origin, null)));
    row.append(actions);
    body.append(row);
  }
  document.body.dataset.shown = String(origins.length);
}

api.storage.onChanged.addListener((changes, area) => {
  if (area === "local" && changes.sites) show();
});
show();
