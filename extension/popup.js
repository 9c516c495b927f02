// SPDX-License-Identifier: MIT
"use strict";
// The toolbar button's window: the current tab's site, what it may do, and the user's say.
// ?tab=<id> names the tab (the options page's links); else the active tab of this window.
kvTranslatePage();

async function currentTab() {
  const id = Number(new URLSearchParams(window.location.search).get("tab"));
  if (Number.isSafeInteger(id) && id > 0) return kvApi.tabs.get(id);
  const [tab] = await kvApi.tabs.query({ active: true, currentWindow: true });
  return tab;
}

let origin = null;

async function show() {
  const site = document.getElementById("site");
  const state = document.getElementById("state");
  for (const id of ["allow", "revoke"]) document.getElementById(id).hidden = true;
  if (!origin) {
    site.textContent = kvText("popupNoSite");
    state.textContent = "";
    document.body.dataset.state = "none";
    return;
  }
  site.textContent = origin;
  const s = await kvSiteState(origin);
  state.textContent = kvText("state_" + s.state);
  document.body.dataset.state = s.state;
  document.getElementById("managed").hidden = !s.policy;
  if (!s.policy) document.getElementById(s.state === "allowed" ? "revoke" : "allow").hidden = false;
}

document.getElementById("allow").addEventListener("click", () => kvSetSite(origin, { allowed: true }));
document.getElementById("revoke").addEventListener("click", () => kvSetSite(origin, { allowed: false, revoked: true }));
document.getElementById("options").addEventListener("click", (e) => {
  e.preventDefault();
  kvApi.runtime.openOptionsPage();
  window.close();
});
kvApi.storage.onChanged.addListener((changes, area) => {
  if (area === "local" && changes.sites) show();
});

currentTab()
  .then((tab) => {
    try {
      const o = new URL(tab?.url ?? "").origin;
      origin = /^https?:/.test(o) ? o : null;
    } catch (e) {
      origin = null;
    }
  })
  .finally(show);
