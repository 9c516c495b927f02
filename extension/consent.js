// SPDX-License-Identifier: MIT
"use strict";
// The background's question, answered by the user in the extension's own window.
const query = new URLSearchParams(window.location.search);
const origin = query.get("origin") ?? "";
const outer = query.get("top");
kvTranslatePage();
document.getElementById("origin").textContent = origin;
if (outer) {
  // A frame of another site: the user sees the page it is in too.
  document.getElementById("top").textContent = outer === "?" ? kvText("unknownPage") : outer;
  document.getElementById("framed").hidden = false;
}

async function answer(allowed) {
  for (const button of document.querySelectorAll("button")) button.disabled = true;
  try {
    await kvApi.runtime.sendMessage({ type: "consent", origin, allowed });
  } finally {
    window.close();
  }
}

document.getElementById("allow").addEventListener("click", () => answer(true));
document.getElementById("deny").addEventListener("click", () => answer(false));
