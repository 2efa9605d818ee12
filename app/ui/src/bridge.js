// The page's side of the native bridge.
//
// Commands: window.webkit.messageHandlers.corvex.postMessage({cmd: NAME, args: OBJECT}); the
// returned promise resolves to JSON text (or the parsed value), {"ok": VALUE} or {"err": "text"}.
// invoke() resolves with VALUE or rejects with the text.
// Window operations: the same handler with {win: OP, args: OBJECT}, answered the same way. The
// page uses set_title {title}, set_always_on_top {on}, inner_size -> {width, height},
// outer_position -> {x, y}, set_size {width, height} and set_position {x, y}, all in physical
// pixels; label -> "main" | "detached-panel" | "locator-panel" is there for any view that needs it.
// started {} tells the window the page has been built (main.js sends it last).
// Events: the native side calls window.__corvexDispatch(name, payloadJsonText); the payload is
// always a string argument, parsed here, never code. The window's own notifications arrive the
// same way as "window:resized" {width, height} and "window:moved" {x, y}.
//
// Outside the native shell (tests, a plain browser) a fake bridge stands in; see fake_bridge.js.
import { createFakeBridge } from './fake_bridge.js';
import { cleanArgs, readReply } from './wire.js';

export class EventRegistry {
  constructor(log = console) {
    this.log = log;
    this.handlers = new Map();
  }

  listen(name, handler) {
    if (!this.handlers.has(name)) this.handlers.set(name, new Set());
    this.handlers.get(name).add(handler);
    return () => this.handlers.get(name)?.delete(handler);
  }

  // A malformed payload or a throwing listener is logged and dropped: one bad event must not stop
  // the ones after it, nor the other listeners of the same event.
  deliver(name, payloadText) {
    const handlers = this.handlers.get(name);
    if (!handlers || handlers.size === 0) return;
    let payload;
    try {
      payload = typeof payloadText === 'string' ? JSON.parse(payloadText) : (payloadText ?? null);
    } catch (err) {
      this.log.error(`event ${name}: unreadable payload:`, err);
      return;
    }
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (err) {
        this.log.error(`event ${name}: listener failed:`, err);
      }
    }
  }
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

class WebKitBridge {
  constructor(handler, events) {
    this.handler = handler;
    this.events = events;
    this.isFake = false;
  }

  _post(message) {
    let sent;
    try {
      sent = Promise.resolve(this.handler.postMessage(message));
    } catch (err) {
      return Promise.reject(errorText(err));
    }
    return sent.then(readReply, (err) => { throw errorText(err); });
  }

  invoke(cmd, args) {
    return this._post({ cmd, args: cleanArgs(args) });
  }

  windowOp(op, args) {
    return this._post({ win: op, args: cleanArgs(args) });
  }

  listen(name, handler) {
    return this.events.listen(name, handler);
  }
}

export function createBridge(win = window) {
  const events = new EventRegistry();
  win.__corvexDispatch = (name, payloadText) => events.deliver(name, payloadText);
  const handler = win.webkit?.messageHandlers?.corvex;
  if (handler) return new WebKitBridge(handler, events);
  const fake = createFakeBridge(events, win.__corvexFakeScript ?? {}, win);
  win.__corvexFakeBridge = fake;
  return fake;
}
