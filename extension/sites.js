// SPDX-License-Identifier: MIT
"use strict";
// What a site may do: the organisation's policy (managed storage) first, then the user's own
// answer. Shared by the background, the toolbar popup and the options page.

const kvApi = globalThis.browser ?? globalThis.chrome;

function kvText(key, substitutions) {
  return kvApi.i18n.getMessage(key, substitutions) || key;
}

// Texts of an extension page by its data-i18n attributes (the page's language too).
function kvTranslatePage() {
  document.documentElement.lang = kvApi.i18n.getUILanguage().split("-")[0];
  for (const node of document.querySelectorAll("[data-i18n]")) node.textContent = kvText(node.dataset.i18n);
  if (document.title.startsWith("__MSG_")) document.title = kvText(document.title.slice(6, -2));
}

// "https://sign.example.org" is that origin alone; "https://*.example.org" that host and every
// host under it; the scheme and port always match exactly.
function kvOriginMatches(pattern, origin) {
  if (typeof pattern !== "string") return false;
  let site, rule;
  const wild = /^[a-z][a-z0-9+.-]*:\/\/\*\./i.test(pattern.trim());
  try {
    site = new URL(origin);
    rule = new URL(wild ? pattern.trim().replace("*.", "") : pattern.trim());
  } catch (e) {
    return false;
  }
  if (rule.pathname !== "/" || rule.search || rule.hash || rule.username) return false;
  if (rule.protocol !== site.protocol || rule.port !== site.port) return false;
  return site.hostname === rule.hostname || (wild && site.hostname.endsWith("." + rule.hostname));
}

async function kvPolicy() {
  let managed = {};
  try {
    managed = (await kvApi.storage.managed.get(null)) ?? {};
  } catch (e) {
    // No policy set for the extension (Firefox refuses the read then).
  }
  const list = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);
  return {
    allowed: list(managed.allowedSites),
    blocked: list(managed.blockedSites),
    confirm: managed.confirmEachSignature !== false,
  };
}

async function kvStoredSites() {
  return (await kvApi.storage.local.get("sites")).sites ?? {};
}

// change: { allowed: true }, { allowed: false } (refused), { allowed: false, revoked: true }
// (allowed once, then withdrawn) or null (forgotten: the site asks again).
async function kvSetSite(origin, change) {
  const sites = await kvStoredSites();
  if (change === null) delete sites[origin];
  else sites[origin] = { ...change, decided: new Date().toISOString() };
  await kvApi.storage.local.set({ sites });
}

// { state, policy, confirm }: state "allowed", "ask", "refused", "revoked" or "blocked";
// policy true when the organisation decided it; confirm false only when the policy lets an
// allowed site sign without asking each time.
async function kvSiteState(origin) {
  const policy = await kvPolicy();
  if (policy.blocked.some((p) => kvOriginMatches(p, origin))) return { state: "blocked", policy: true };
  if (policy.allowed.some((p) => kvOriginMatches(p, origin)))
    return { state: "allowed", policy: true, confirm: policy.confirm };
  const site = (await kvStoredSites())[origin];
  if (!site) return { state: "ask", policy: false, confirm: true };
  if (site.allowed === true) return { state: "allowed", policy: false, confirm: true };
  return { state: site.revoked ? "revoked" : "refused", policy: false };
}
