import { test } from 'node:test';
import assert from 'node:assert/strict';
import { arrangement, dragSize, nextLayout, storedLayout } from '../../src/layout.js';

const storage = (items) => ({ getItem: (k) => (k in items ? items[k] : null) });

test('divider drags clamp each pane to its range', () => {
  const cases = [
    // right panel, right of its divider: moving the divider left makes it wider
    ['rightW', 380, -500, true, 800], ['rightW', 380, 500, true, 280], ['rightW', 380, -20, true, 400],
    // time and sales below its divider, and above it when the panes are swapped
    ['tsH', 400, 50, true, 350], ['tsH', 400, 50, false, 450], ['tsH', 400, 1000, false, 800], ['tsH', 400, 1000, true, 100],
    // compact bottom block lies below its divider: dragging up makes it taller
    ['posH', 160, -100, true, 260], ['posH', 160, 10_000, false, 500],
    ['innerPosH', 80, -100, false, 40], ['bottomH', 180, -1000, true, 400], ['wideTsW', 380, 1000, true, 200],
    ['rightW', 380, Number.NaN, true, 380],
  ];
  for (const [name, recorded, d, after, want] of cases) {
    assert.equal(dragSize(name, recorded, d, after), want, `${name} ${recorded} ${d} ${after}`);
  }
});

test('layout: stored choice, the older compact flag, and the cycle', () => {
  const cases = [
    [{}, 'standard'], [{ 'corvex2-layout': 'wide' }, 'wide'], [{ 'corvex2-layout': 'compact' }, 'compact'],
    [{ 'corvex2-compact': 'true' }, 'compact'], [{ 'corvex2-layout': 'bogus', 'corvex2-compact': 'true' }, 'compact'],
    [{ 'corvex2-layout': 'standard', 'corvex2-compact': 'true' }, 'standard'], [{ 'corvex2-compact': 'false' }, 'standard'],
  ];
  for (const [items, want] of cases) assert.equal(storedLayout(storage(items)), want, JSON.stringify(items));
  assert.deepEqual(['compact', 'standard', 'wide'].map(nextLayout), ['standard', 'wide', 'compact']);
});

test('arrangement follows the layout and the positions window', () => {
  const cases = [
    ['compact', false, 'compact'], ['compact', true, 'compact'], ['standard', false, 'standard'],
    ['standard', true, 'wide'], ['wide', false, 'wide'], ['wide', true, 'wide'],
  ];
  for (const [layout, detached, want] of cases) assert.equal(arrangement(layout, detached), want);
});
