// SPDX-License-Identifier: MIT
"use strict";
// The sites that asked, with the user's answer (withdraw, allow again or forget each), and the
// sites the organisation's policy decides.
kvTranslatePage();

function button(text, className, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = text;
  b.className = className;
  b.addEventListener("click", onClick);
  return b;
}

function row(cells) {
  const tr = document.createElement("tr");
  for (const text of cells) {
    const cell = document.createElement("td");
    cell.textContent = text;
    tr.append(cell);
  }
  return tr;
}

async function show() {
  const all = await kvStoredSites();
  const body = document.getElementById("sites");
  body.replaceChildren();
  const origins = Object.keys(all).sort();
  document.getElementById("none").hidden = origins.length > 0;
  for (const origin of origins) {
    const site = all[origin];
    const state = site.allowed ? "allowed" : site.revoked ? "revoked" : "refused";
    const tr = row([origin, kvText("state_" + state), site.decided ?? ""]);
    tr.dataset.origin = origin;
    tr.dataset.state = state;
    const actions = document.createElement("td");
    if (site.allowed)
      actions.append(button(kvText("buttonWithdraw"), "withdraw", () => kvSetSite(origin, { allowed: false, revoked: true })));
    else actions.append(button(kvText("buttonAllow"), "allow", () => kvSetSite(origin, { allowed: true })));
    actions.append(button(kvText("buttonForget"), "forget", () => kvSetSite(origin, null)));
    tr.append(actions);
    body.append(tr);
  }
  const policy = await kvPolicy();
  const managed = document.getElementById("managed");
  managed.replaceChildren(
    ...policy.blocked.map((p) => row([p, kvText("state_blocked")])),
    ...policy.allowed.map((p) => row([p, kvText("state_allowed")])),
  );
  document.getElementById("policy").hidden = managed.children.length === 0;
  document.body.dataset.shown = String(origins.length);
}

kvApi.storage.onChanged.addListener((changes, area) => {
  if (area === "local" && changes.sites) show();
});
show();
