// The page's side of the native bridge.
//
// Commands and window operations go to the WebKit script message handler "corvex" as
// {cmd, args} or {win, args}; its reply is JSON text, {"ok": value} or {"err": "text"}.
// Events come from the native side as window.__corvexDispatch(name, payloadJsonText); the payload
// is always a string argument, parsed here, never code.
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
