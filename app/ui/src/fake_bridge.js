// A stand-in for the native side, used by the tests and when the page runs in a plain browser.
// It records every call, answers from a script and fires events on demand, through the same
// dispatch path (JSON text) as the native side.
//
// Script: { replies: { NAME: answer, "win:OP": answer } }, where an answer is
//   { ok: value } | { err: "text" } | { hold: true } (answered later with release())
//   | a function (args, fake) returning a value or a promise, or throwing the error text.
// A command without an answer resolves with null; window operations answer like a window.
import { cleanArgs } from './wire.js';

function errorText(err) {
  return err instanceof Error ? err.message : String(err);
}

function defaultWindowAnswer(op, win) {
  switch (op) {
    case 'label': {
      const view = new URLSearchParams(win.location?.search ?? '').get('view');
      return view === 'detached' ? 'detached-panel' : view === 'locator' ? 'locator-panel' : 'main';
    }
    case 'inner_size': return { width: win.innerWidth ?? 0, height: win.innerHeight ?? 0 };
    case 'outer_position': return { x: 0, y: 0 };
    default: return null;
  }
}

export function createFakeBridge(events, script = {}, win = globalThis) {
  const replies = { ...(script.replies ?? {}) };
  const held = [];

  const answer = (key, args, fallback) => {
    const reply = Object.hasOwn(replies, key) ? replies[key] : undefined;
    let result;
    if (reply === undefined) result = Promise.resolve(fallback());
    else if (typeof reply === 'function') {
      try {
        result = Promise.resolve(reply(args, fake));
      } catch (err) {
        result = Promise.reject(err);
      }
    } else if (reply.hold) {
      result = new Promise((resolve, reject) => held.push({ key, resolve, reject }));
    } else if ('err' in reply) result = Promise.reject(reply.err);
    else result = Promise.resolve(reply.ok);
    // Values cross the bridge as JSON, so the page never shares objects with the script.
    return result.then(
      (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value))),
      (err) => { throw errorText(err); },
    );
  };

  const fake = {
    isFake: true,
    calls: [],
    replies,

    invoke(cmd, args) {
      const clean = cleanArgs(args);
      fake.calls.push({ kind: 'cmd', name: cmd, args: clean });
      return answer(cmd, clean, () => null);
    },

    windowOp(op, args) {
      const clean = cleanArgs(args);
      fake.calls.push({ kind: 'win', name: op, args: clean });
      return answer(`win:${op}`, clean, () => defaultWindowAnswer(op, win));
    },

    listen(name, handler) {
      return events.listen(name, handler);
    },

    // Fires an event as the native side would: the payload goes over as JSON text.
    emit(name, payload) {
      win.__corvexDispatch(name, JSON.stringify(payload ?? null));
    },

    callsOf(name, kind = 'cmd') {
      return fake.calls.filter((c) => c.kind === kind && c.name === name).map((c) => c.args);
    },

    // Answers the oldest held call of NAME (a command name, or "win:OP").
    release(key, reply) {
      const i = held.findIndex((h) => h.key === key);
      if (i < 0) return false;
      const [h] = held.splice(i, 1);
      if (reply && 'err' in reply) h.reject(reply.err);
      else h.resolve(reply?.ok);
      return true;
    },
  };
  return fake;
}
