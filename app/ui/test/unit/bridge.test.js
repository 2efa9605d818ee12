import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EventRegistry, createBridge } from '../../src/bridge.js';
import { readReply } from '../../src/wire.js';

const quietLog = () => { const errors = []; return { errors, error: (...a) => errors.push(a.join(' ')) }; };

test('replies: ok values, error texts and malformed replies', () => {
  assert.deepEqual(readReply('{"ok":{"a":1}}'), { a: 1 });
  assert.equal(readReply('{"ok":null}'), null);
  assert.equal(readReply({ ok: 5 }), 5);
  const rejects = [['{"err":"Not connected"}', 'Not connected'], ['not json', /malformed/], ['[1]', /malformed/], ['{}', /malformed/], [null, /malformed/]];
  for (const [reply, want] of rejects) {
    assert.throws(() => readReply(reply), (e) => (want instanceof RegExp ? want.test(e) : e === want), String(reply));
  }
});

test('events: payload parsed from JSON text; bad payloads and throwing listeners do not stop delivery', () => {
  const log = quietLog();
  const events = new EventRegistry(log);
  const seen = [];
  events.listen('depth-status', () => { throw new Error('boom'); });
  events.listen('depth-status', (p) => seen.push(p));
  events.deliver('depth-status', '"Maximum depth is 30 levels"');
  events.deliver('depth-status', '{not json');
  events.deliver('depth-status', 'null');
  events.deliver('nobody-listens', '{');
  assert.deepEqual(seen, ['Maximum depth is 30 levels', null]);
  assert.equal(log.errors.length, 3);
});

test('the WebKit bridge posts {cmd,args} and {win,args} and unwraps the JSON reply', async () => {
  const posted = [];
  const win = {
    webkit: {
      messageHandlers: {
        corvex: {
          postMessage(msg) {
            posted.push(msg);
            if (msg.cmd === 'place_order') return Promise.resolve('{"err":"Not connected"}');
            if (msg.win === 'inner_size') return Promise.resolve('{"ok":{"width":1400,"height":800}}');
            if (msg.cmd === 'explode') throw new Error('handler gone');
            return Promise.resolve('{"ok":null}');
          },
        },
      },
    },
  };
  const bridge = createBridge(win);
  assert.equal(bridge.isFake, false);
  assert.equal(await bridge.invoke('get_version'), null);
  await assert.rejects(bridge.invoke('place_order', { symbol: 'ACME', price: undefined, stopPrice: null }), (e) => e === 'Not connected');
  assert.deepEqual(await bridge.windowOp('inner_size'), { width: 1400, height: 800 });
  await assert.rejects(bridge.invoke('explode'), (e) => e === 'handler gone');
  assert.deepEqual(posted.slice(0, 3), [
    { cmd: 'get_version', args: {} },
    { cmd: 'place_order', args: { symbol: 'ACME', stopPrice: null } },
    { win: 'inner_size', args: {} },
  ]);

  const got = [];
  bridge.listen('window:resized', (p) => got.push(p));
  win.__corvexDispatch('window:resized', '{"width":1200,"height":700}');
  assert.deepEqual(got, [{ width: 1200, height: 700 }]);
});

test('the fake bridge records calls, answers from its script and fires events as JSON', async () => {
  const win = {
    location: { search: '?view=locator' },
    __corvexFakeScript: {
      replies: {
        get_version: { ok: 'v' },
        connect_broker: { err: 'login failed: bad password' },
        search_symbol: (args) => ({ symbol: args.query, borrow_status: 'HTB' }),
        refresh: { hold: true },
      },
    },
  };
  const fake = createBridge(win);
  assert.equal(win.__corvexFakeBridge, fake);
  assert.equal(await fake.invoke('get_version'), 'v');
  await assert.rejects(fake.invoke('connect_broker'), (e) => e === 'login failed: bad password');
  assert.deepEqual(await fake.invoke('search_symbol', { query: 'ACME' }), { symbol: 'ACME', borrow_status: 'HTB' });
  assert.equal(await fake.invoke('unscripted'), null);
  assert.equal(await fake.windowOp('label'), 'locator-panel');
  const held = fake.invoke('refresh');
  assert.equal(fake.release('refresh', { err: 'later' }), true);
  await assert.rejects(held, (e) => e === 'later');
  assert.deepEqual(fake.callsOf('search_symbol'), [{ query: 'ACME' }]);

  const seen = [];
  fake.listen('company-info', (p) => seen.push(p));
  fake.emit('company-info', { long_name: '<b>x</b>' });
  assert.deepEqual(seen, [{ long_name: '<b>x</b>' }]);
});
