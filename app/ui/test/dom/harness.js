// Shared set-up of the browser tests: a static server for app/ui on an ephemeral loopback port,
// Debian's Chromium driven by playwright-core, and pages that start with the fake bridge. Each test
// file has its own server and browser (with its own temporary profile), so files run side by side;
// a file that writes outside its pages must use names no other file uses (test-results/).
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const UI_ROOT = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json' };

export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run',
];

// Serves the page the way the shell does: only files under app/ui, with a content security
// policy that forbids inline script, so a page that needs it fails here first.
function startServer() {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    if (path === '/blank') {
      // An empty document of the page's origin: a kept page is parked here while its storage
      // is emptied, with no script of the last load left to write to it.
      res.writeHead(200, { 'Content-Type': 'text/html', 'Content-Security-Policy': "default-src 'none'" }).end();
      return;
    }
    const file = normalize(join(UI_ROOT, path === '/' ? 'index.html' : path));
    if (!file.startsWith(UI_ROOT + sep) || file.includes(`${sep}node_modules${sep}`)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': "default-src 'self'; script-src 'self'; style-src 'self'",
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

export async function startBrowser() {
  const server = await startServer();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_FLAGS });
  const base = `http://127.0.0.1:${server.address().port}/`;
  return {
    base,
    browser,
    async close() {
      await browser.close();
      await new Promise((done) => server.close(done));
    },
  };
}

export const VERSION = '0.1.1370 (dafbd0cd-dirty)';

// Opens the page with a fake bridge scripted by `replies` (JavaScript source of an object, so
// answers may be functions) and local storage seeded from `storage`.
export async function openPage(env, { query = '', replies = '{}', storage = {}, viewport, errors } = {}) {
  const context = await env.browser.newContext({ viewport: viewport ?? { width: 1100, height: 700 } });
  const page = await context.newPage();
  const pageErrors = errors ?? [];
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  page.on('console', (msg) => { if (msg.type() === 'error') pageErrors.push(msg.text()); });
  await page.addInitScript(`
    if (!sessionStorage.getItem('seeded')) {
      sessionStorage.setItem('seeded', '1');
      for (const [k, v] of Object.entries(${JSON.stringify(storage)})) localStorage.setItem(k, v);
    }
    window.__corvexFakeScript = { replies: ${replies} };
  `);
  const url = `${env.base}index.html${query}`;
  await loaded(page, url);
  return { page, context, errors: pageErrors, url };
}

function loaded(page, url) {
  return page.goto(url).then(() => page.waitForFunction(() => window.__corvexFakeBridge?.store != null));
}

// Pages opened with the same options, kept for reuse: opening a page costs a new context and
// renderer, loading it again in a kept one a fraction of that. `take` gives a page loaded afresh,
// its local and session storage emptied first (and seeded again), its errors cleared, as a new
// context would; `give` keeps a page for the next taker, so only give back a page whose test
// passed and close the others. Tests that install the page's clock or leave the page unable to
// navigate must not use it.
export function keptPages(env, options) {
  const free = [];
  const all = new Set();
  return {
    async take() {
      const opened = free.pop();
      if (opened == null) {
        const fresh = await openPage(env, options);
        all.add(fresh);
        return fresh;
      }
      await opened.page.goto(`${env.base}blank`);
      await opened.page.evaluate(() => { localStorage.clear(); sessionStorage.clear(); });
      opened.errors.length = 0;
      await loaded(opened.page, opened.url);
      return opened;
    },
    give(opened) { free.push(opened); },
    async drop(opened) {
      all.delete(opened);
      await opened.context.close();
    },
    async close() {
      free.length = 0;
      await Promise.all([...all].map((o) => o.context.close()));
      all.clear();
    },
  };
}

// Fires an event through the fake bridge, i.e. as JSON text through window.__corvexDispatch.
export function emit(page, name, payload) {
  return page.evaluate(([n, p]) => window.__corvexFakeBridge.emit(n, p), [name, payload]);
}

export function calls(page, name, kind = 'cmd') {
  return page.evaluate(([n, k]) => window.__corvexFakeBridge.callsOf(n, k), [name, kind]);
}

export function storeField(page, name) {
  return page.evaluate((n) => {
    const v = window.__corvexFakeBridge.store[n];
    return v instanceof Map ? Object.fromEntries(v) : v;
  }, name);
}

// Stops the page's clock: from here on its timers fire only as the test runs the clock on
// (page.clock.runFor), until page.clock.resume lets time flow again.
export async function pauseClock(page) {
  await page.clock.install();
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
}

// Two animation frames: the store's flush has run and the views have re-rendered.
export function nextFrames(page) {
  return page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));
}

// Dismisses the start-up hotkey overview with a click and waits for it to go. The click is made in
// the page in one step: an overview already fading (a resumed page dismisses its own) is clicked
// harmlessly or not at all, where a pointer click would wait for an element that is going.
export async function dismissOverlay(page) {
  await page.evaluate(() => document.querySelector('.hk-overlay')?.click());
  await page.waitForSelector('.hk-overlay', { state: 'detached' });
}

// A page that finds the broker connected dismisses the overview itself, once its start-up has
// read the trading state; the overview is gone once its fade has ended.
export function overviewGone(page) {
  return page.waitForSelector('.hk-overlay', { state: 'detached' });
}

// The main view's own start-up has run to its end (its last command has been sent).
export function startedUp(page) {
  return page.waitForFunction(() => window.__corvexFakeBridge.calls.some((c) => c.name === 'get_order_settings'));
}

// An element's box on the page.
export const box = (page, selector) => page.$eval(selector, (el) => {
  const r = el.getBoundingClientRect();
  return { x: r.x, y: r.y, w: r.width, h: r.height };
});

// Drags from the middle of the element by (dx, dy), as the pointer does, in two moves.
export async function drag(page, selector, dx, dy) {
  const b = await box(page, selector);
  const x = b.x + b.w / 2;
  const y = b.y + b.h / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y + dy / 2);
  await page.mouse.move(x + dx, y + dy);
  await page.mouse.up();
}
