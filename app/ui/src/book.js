// Rows of the depth book, derived from one depth payload and the breakdown flag only.
import { exchangeName, formatPrice, formatSize } from './formats.js';

export const LEVEL_COLOURS = 6;

function levelAt(levels, index) {
  return Array.isArray(levels) ? levels[index] : undefined;
}

function pairsOf(level) {
  return level && Array.isArray(level.exchanges) ? level.exchanges : [];
}

// An exchange pair is [code, size]; an empty code is the top-of-book quote of an L1 session.
function pairTexts(pair) {
  if (!Array.isArray(pair)) return { size: '', exch: '' };
  const code = pair[0];
  return {
    size: formatSize(pair[1]),
    exch: code === '' || code == null ? 'L1' : exchangeName(code),
  };
}

// Line w of one side of a level in the breakdown: every line that shows a size shows the level's
// price too, so no line reads as a size without a price however the rows scroll or wrap. A level
// with no exchange pairs shows its total on its first line.
function sideTexts(level, pairs, w) {
  if (!level) return null;
  const price = formatPrice(level.price);
  if (w < pairs.length) return { ...pairTexts(pairs[w]), price };
  if (w === 0) return { size: formatSize(level.total_size), exch: '', price };
  return null;
}

function emptyRow(colorIdx) {
  return { bidSize: '', bidExch: '', bidPrice: '', askPrice: '', askExch: '', askSize: '', colorIdx };
}

export function bookRows(depth, showExchanges) {
  if (!depth) return [];
  const bids = Array.isArray(depth.bids) ? depth.bids : [];
  const asks = Array.isArray(depth.asks) ? depth.asks : [];
  const levels = Math.max(bids.length, asks.length);
  const rows = [];
  for (let i = 0; i < levels; i++) {
    const bid = levelAt(bids, i);
    const ask = levelAt(asks, i);
    const colorIdx = i % LEVEL_COLOURS;
    if (!showExchanges) {
      const row = emptyRow(colorIdx);
      if (bid) { row.bidSize = formatSize(bid.total_size); row.bidPrice = formatPrice(bid.price); }
      if (ask) { row.askSize = formatSize(ask.total_size); row.askPrice = formatPrice(ask.price); }
      rows.push(row);
      continue;
    }
    const bidPairs = pairsOf(bid);
    const askPairs = pairsOf(ask);
    const lines = Math.max(bidPairs.length, askPairs.length, 1);
    for (let w = 0; w < lines; w++) {
      const row = emptyRow(colorIdx);
      const b = sideTexts(bid, bidPairs, w);
      if (b) { row.bidSize = b.size; row.bidExch = b.exch; row.bidPrice = b.price; }
      const a = sideTexts(ask, askPairs, w);
      if (a) { row.askSize = a.size; row.askExch = a.exch; row.askPrice = a.price; }
      rows.push(row);
    }
  }
  return rows;
}
