// SPDX-License-Identifier: MIT
"use strict";
// One signature, shown to the user before the host makes it: the site, the certificate and
// what is signed.
const key = new URLSearchParams(window.location.search).get("key") ?? "";
let shown = {};
try {
  shown = JSON.parse(decodeURIComponent(window.location.hash.slice(1)));
} catch (e) {
  // Nothing to show: the user can still decline.
}
kvTranslatePage();

function fill(id, value) {
  if (value === undefined || value === null || value === "") return;
  document.getElementById(id).textContent = String(value);
  document.getElementById("row-" + id)?.removeAttribute("hidden");
}

fill("site", shown.site);
const certificate = [shown.certificate, shown.serial && kvText("certificateSerial", [shown.serial]),
  shown.validTo && kvText("certificateValidTo", [shown.validTo])].filter(Boolean).join("; ");
fill("certificate", certificate);
fill("name", shown.name);
fill("label", shown.label);
fill("hash", shown.hash);
if (typeof shown.size === "number") fill("size", kvText("sizeBytes", [shown.size.toLocaleString()]));
fill("sha256", shown.sha256);

async function answer(sign) {
  for (const button of document.querySelectorAll("button")) button.disabled = true;
  const trust = document.getElementById("trust").checked;
  try {
    await kvApi.runtime.sendMessage({ type: "confirm", key, sign, trust });
  } finally {
    window.close();
  }
}

document.getElementById("sign").addEventListener("click", () => answer(true));
document.getElementById("decline").addEventListener("click", () => answer(false));
