// Messages that clear themselves. Each message clears only itself: a newer message keeps its own
// full time even when an older one's timer runs out first, and so does the same text shown again.

const tokens = new WeakMap();

function tokenMap(owner) {
  if (!tokens.has(owner)) tokens.set(owner, new Map());
  return tokens.get(owner);
}

// Sets owner[field] = text and clears it after ms unless something else was shown since.
export function showFor(owner, field, text, ms, timers = globalThis) {
  const token = {};
  tokenMap(owner).set(field, token);
  owner[field] = text;
  timers.setTimeout(() => {
    if (tokenMap(owner).get(field) !== token) return;
    tokenMap(owner).delete(field);
    owner[field] = null;
  }, ms);
}

// Sets a message that stays until the next one.
export function showUntilNext(owner, field, text) {
  tokenMap(owner).delete(field);
  owner[field] = text;
}

// How long the main window's status line shows an order message.
export const ORDER_ERROR_MS = 8000;
export const NO_PRICE_MS = 5000;
