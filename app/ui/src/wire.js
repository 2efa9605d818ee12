// What crosses the native bridge: command arguments out, JSON replies back.

// Undefined keys are left out and non-finite numbers become null, as JSON would have them.
export function cleanArgs(args) {
  return args === undefined ? {} : JSON.parse(JSON.stringify(args));
}

// Turns the native reply into the command's value or its error text.
export function readReply(reply) {
  let parsed = reply;
  if (typeof reply === 'string') {
    try {
      parsed = JSON.parse(reply);
    } catch {
      throw 'malformed reply from the native side';
    }
  }
  if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
    if ('err' in parsed) throw String(parsed.err);
    if ('ok' in parsed) return parsed.ok;
  }
  throw 'malformed reply from the native side';
}
