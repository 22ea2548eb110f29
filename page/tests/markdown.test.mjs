// The patch notes: the small Markdown renderer, its escaping, and the panel around it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { callModule, expectConsole, expectText, startHarness, text } from './support/harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(() => harness.close());

test('renderMarkdown and renderInline', async () => {
  const page = await harness.open();
  const rows = [
    ['## Zones\n- one\n- two\nplain', '<h4>Zones</h4>\n<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n<p>plain</p>'],
    ['### Deep', '<h4>Deep</h4>'],
    ['# Not a heading', '<p># Not a heading</p>'],
    ['#### Four', '<p>#### Four</p>'],
    ['##NoSpace', '<p>##NoSpace</p>'],
    ['* star item', '<ul>\n<li>star item</li>\n</ul>'],
    ['-dash', '<p>-dash</p>'],
    ['- a\n\n- b', '<ul>\n<li>a</li>\n</ul>\n\n<ul>\n<li>b</li>\n</ul>'],
    ['- a\n## H', '<ul>\n<li>a</li>\n</ul>\n<h4>H</h4>'],
    ['trailing   \t', '<p>trailing</p>'],
    ['windows line\r\n- item\r', '<p>windows line</p>\n<ul>\n<li>item</li>\n</ul>'],
    ['**bold** and *soft*', '<p><strong>bold</strong> and <em>soft</em></p>'],
    ['use `/camp` now', '<p>use <code>/camp</code> now</p>'],
    ['`a*b*c`', '<p><code>a<em>b</em>c</code></p>'],
    ['1 < 2 & 3 > 2', '<p>1 &lt; 2 &amp; 3 &gt; 2</p>'],
    ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['**<b>x</b>**', '<p><strong>&lt;b&gt;x&lt;/b&gt;</strong></p>'],
    ['', ''],
  ];
  for (const [body, expected] of rows) {
    assert.equal(await callModule(page, 'markdown.js', 'renderMarkdown', body), expected, JSON.stringify(body));
  }
});

test('patch notes render in order with their count, and markup in them stays text', async () => {
  const notes = [
    { date: '2026-03-12 <i>', title: 'Spring <img src=x onerror="window.hacked=1">', body: '- <b>bold?</b>\n<script>window.hacked=2</script>' },
    { date: '2026-02-27', title: '', body: 'Hotfix & more' },
  ];
  const page = await harness.open({ answers: { get_patch_notes: { value: notes } } });
  await expectText(page, '#notes-source', '2 most recent');
  const entries = await page.$$eval('#notes-scroll .note-entry', (articles) =>
    articles.map((article) => ({
      date: article.querySelector('.date').textContent,
      title: article.querySelector('h3').textContent,
      body: article.querySelector('.body').textContent.replace(/\s+/g, ' ').trim(),
    })),
  );
  assert.deepEqual(entries, [
    {
      date: '2026-03-12 <i>',
      title: 'Spring <img src=x onerror="window.hacked=1">',
      body: '<b>bold?</b> <script>window.hacked=2</script>',
    },
    { date: '2026-02-27', title: 'Patch', body: 'Hotfix & more' },
  ]);
  assert.equal(await page.locator('#notes-scroll img, #notes-scroll script, #notes-scroll b, #notes-scroll i').count(), 0);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
});

test('an empty list and a failed load show their placeholders', async () => {
  const empty = await harness.open({ answers: { get_patch_notes: { value: [] } } });
  await expectText(empty, '#notes-scroll', 'No patch notes available.');
  assert.equal(await text(empty, '#notes-source'), '');
  assert.equal(await empty.locator('#notes-scroll .placeholder').count(), 1);

  const failed = await harness.open({ answers: { get_patch_notes: { error: 'changelog read: permission denied' } } });
  await expectText(failed, '#notes-scroll .placeholder', 'Patch notes unavailable.');
  // The reason shows with it, its technical part behind Details.
  await expectText(failed, '#notes-scroll .placeholder-reason', 'changelog read: permission denied');
  const detailed = await harness.open({
    answers: { get_patch_notes: { error: 'The game folder has no patch notes yet. Finish setup first.\n\nDetails: open changelog.md: No such file or directory' } },
  });
  await expectText(detailed, '#notes-scroll .placeholder-reason', 'The game folder has no patch notes yet. Finish setup first.');
  await expectText(detailed, '#notes-scroll .error-details-text', 'open changelog.md: No such file or directory');
  await expectConsole(failed, 'patch notes failed');
});
