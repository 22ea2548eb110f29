// The formatters and escaping, run in the page's own modules inside Chromium.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { callModule, startHarness } from './support/harness.mjs';

let harness;
let page;
before(async () => {
  harness = await startHarness();
  page = await harness.open();
});
after(() => harness.close());

async function table(module, name, rows) {
  for (const [input, expected] of rows) {
    assert.equal(await callModule(page, module, name, input), expected, `${name}(${JSON.stringify(input)})`);
  }
}

test('formatUptime', () =>
  table('format.js', 'formatUptime', [
    [null, '—'],
    [0, '—'],
    [-5, '—'],
    [59, '0m'],
    [3600, '1h 0m'],
    [3 * 3600 + 12 * 60 + 30, '3h 12m'],
    [90061, '1d 1h'],
    [2 * 86400 + 5 * 3600 + 59 * 60, '2d 5h'],
  ]));

test('formatTime', () =>
  table('format.js', 'formatTime', [
    [null, '—'],
    [0, '—'],
    [Date.UTC(2026, 2, 14, 15, 7) / 1000, '3:07 PM'],
    [Date.UTC(2026, 2, 14, 9, 30, 59) / 1000, '9:30 AM'],
  ]));

test('formatBytes', () =>
  table('format.js', 'formatBytes', [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [1073741824, '1.0 GB'],
    [3 * 1024 ** 3, '3.0 GB'],
  ]));

test('countOf', async () => {
  for (const [count, expected] of [[0, '0 files'], [1, '1 file'], [2, '2 files']]) {
    assert.equal(await callModule(page, 'format.js', 'countOf', count, 'file'), expected);
  }
});

test('fmtBytes', () =>
  table('format.js', 'fmtBytes', [
    [null, ''],
    [0, ''],
    [5, '5.0 B'],
    [1536, '1.5 KB'],
    [10240, '10 KB'],
    [1048576, '1.0 MB'],
    [3 * 1024 * 1024, '3.0 MB'],
    [12 * 1024 * 1024 + 300000, '12 MB'],
    [1024 * 1024 - 100, '1.0 MB'],
    [2048 * 1024 ** 3, '2048 GB'],
  ]));

test('formatAgo', () =>
  table('format.js', 'formatAgo', [
    [-30, 'just now'],
    [0, 'just now'],
    [89, 'just now'],
    [89.9, 'just now'],
    [90, '1m ago'],
    [3599, '59m ago'],
    [3600, '1h ago'],
    [86399, '23h ago'],
    [86400, 'yesterday'],
    [2 * 86400, '2d ago'],
    [10 * 86400 + 5, '10d ago'],
  ]));

test('escapeHtml', () =>
  table('ui.js', 'escapeHtml', [
    ['plain', 'plain'],
    ['<img src=x onerror="alert(1)">', '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;'],
    ['Tom & Jerry', 'Tom &amp; Jerry'],
    ['&lt;', '&amp;lt;'],
    [42, '42'],
    [null, ''],
  ]));
