"use strict";
// The question of the background, answered by the user in the extension's own window.
const api = globalThis.browser ?? globalThis.chrome;
const origin = new URLSearchParams(window.location.search).get("origin") ?? "";
document.getElementById("origin").textContent = origin;

async function answer(allowed) {
  for (const button of document.querySelectorAll("button")) button.disabled = true;
  try {
    await api.runtime.sendMessage({ origin, allowed });
  } finally {
    window.close();
  }
}

document.getElementById("allow").addEventListener("click", () => answer(true));
document.getElementById("deny").addEventListener("click", () => answer(false));
