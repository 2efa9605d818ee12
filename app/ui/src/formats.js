// Display formats shared by every view. Each accepts null (and anything that is not a finite
// number, since event payloads are not validated) and shows it as "--" rather than "NaN".

function isNumber(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

export function formatPrice(value) {
  return isNumber(value) ? value.toFixed(2) : '--';
}

export function formatSize(value) {
  if (!isNumber(value) || value === 0) return '--';
  if (value >= 1_000_000) return `${(value / 1_000_000).toFixed(2)}M`;
  if (value >= 1_000) return `${(value / 1_000).toFixed(1)}K`;
  return value.toFixed(0);
}

export function formatSigned(value) {
  if (!isNumber(value)) return '--';
  return value >= 0 ? `+${value.toFixed(2)}` : value.toFixed(2);
}

export function formatQuantity(value) {
  if (!isNumber(value)) return '--';
  return Number.isInteger(value) ? value.toFixed(0) : value.toFixed(2);
}

// A Map rather than an object literal: feed codes are arbitrary text, and a code such as
// "constructor" must not find something on Object.prototype.
const EXCHANGES = new Map([
  ['D', 'ADF'], ['Y', 'BYX'], ['Z', 'BZX'], ['Q', 'NASDAQ'], ['T', 'NASDAQ'], ['N', 'NYSE'],
  ['P', 'ARCA'], ['K', 'EDGX'], ['J', 'EDGA'], ['M', 'CHX'], ['X', 'PSX'], ['V', 'IEX'],
  ['B', 'BX'], ['C', 'NSX'], ['H', 'MIAX'], ['I', 'ISE'], ['L', 'LTSE'], ['W', 'CBOE'],
]);

export function exchangeName(code) {
  return EXCHANGES.get(code) ?? (code == null ? '' : String(code));
}

// Fixed-decimal text for the few places that show other precisions (spread, pressure).
export function fixed(value, digits) {
  return isNumber(value) ? value.toFixed(digits) : '--';
}
