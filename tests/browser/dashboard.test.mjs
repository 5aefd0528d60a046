// The dashboard in headless Chromium, against the built executable, a fresh
// database on the test PostgreSQL and the fake provider. Every request that
// leaves 127.0.0.1 (the styling CDNs) is refused, so the page must work
// without them.
//
// Needs QUOTARIUM_BINARY, FAKEPROVIDER_BINARY, QUOTARIUM_SOURCE_DIR and
// QUOTARIUM_TEST_PG (set by CTest and scripts/test).
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the tests through scripts/test`);
  return value;
};
const BINARY = env('QUOTARIUM_BINARY');
const FAKE = env('FAKEPROVIDER_BINARY');
const SOURCE = env('QUOTARIUM_SOURCE_DIR');
const PG = env('QUOTARIUM_TEST_PG');
const CHROMIUM = process.env.CHROMIUM_BINARY || '/usr/bin/chromium';
const DB = `quotarium_browser_${process.pid}`;

const FIXTURE = {
  keys: {
    'fw-1250': { account: 'a1250', spend: 12.5, limit: '100' },
    'fw-70': { account: 'a70', spend: 70, limit: '100' },
    'fw-90': { account: 'a90', spend: 90, limit: '100' },
    'fw-901': { account: 'a901', spend: 90.1, limit: '100' },
    'fw-zero': { account: 'azero', spend: 5, limit: '0' },
    'fw-over': { account: 'aover', spend: 120, limit: '100' },
    'fw-slow': { account: 'aslow', spend: 1, limit: '10', quotas: { status: 200, delay_ms: 1500 } },
  },
};

const psql = (sql, dbname = 'postgres') =>
  execFileSync('psql', [`${PG} dbname=${dbname}`, '-qtAc', sql], { encoding: 'utf8' });

const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

async function waitForPort(port) {
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => (c.end(), resolve(true)));
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on ${port}`);
}

let dir, fake, service, base, browser;
// Every request a page tried to send to another host.
const external = [];
const OUTPUT = process.env.QUOTARIUM_TEST_OUTPUT || os.tmpdir();

before(async () => {
  psql(`DROP DATABASE IF EXISTS ${DB} WITH (FORCE)`);
  psql(`CREATE DATABASE ${DB}`);
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quotarium-browser-'));
  fs.cpSync(path.join(SOURCE, 'migrations'), path.join(dir, 'migrations'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'fixture.json'), JSON.stringify(FIXTURE));
  const fakePort = await freePort();
  fake = spawn(FAKE, ['--fixture', path.join(dir, 'fixture.json'), '--listen', `127.0.0.1:${fakePort}`], {
    stdio: 'ignore',
  });
  await waitForPort(fakePort);

  const host = PG.match(/host=(\S+)/)[1];
  const pgPort = (PG.match(/port=(\d+)/) || [, '5432'])[1];
  const port = await freePort();
  fs.writeFileSync(
    path.join(dir, '.env'),
    [
      'APP__NAME=quotarium',
      `SERVER__PORT=${port}`,
      `DATABASE__HOST=${host}:${pgPort}`,
      'DATABASE__USER=postgres',
      'DATABASE__PASSWORD=',
      `DATABASE__DBNAME=${DB}`,
      'DATABASE__SSLMODE=disable',
      'SCHEDULER__CRON=0 0 1 1 *',
      `FIREWORKS__API_URL=http://127.0.0.1:${fakePort}`,
      'FIREWORKS__PROXY=',
    ].join('\n') + '\n',
  );
  execFileSync(BINARY, ['migrate'], { cwd: dir, stdio: 'ignore' });
  service = spawn(BINARY, [], { cwd: dir, stdio: 'ignore' });
  await waitForPort(port);
  base = `http://127.0.0.1:${port}`;
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  service?.kill('SIGTERM');
  fake?.kill('SIGTERM');
  if (service) await new Promise((r) => service.once('exit', r));
  psql(`DROP DATABASE IF EXISTS ${DB} WITH (FORCE)`);
  fs.rmSync(dir, { recursive: true, force: true });
});

beforeEach(() => psql('DELETE FROM profiles', DB));

// A page with the CDNs unreachable; `dialogs` collects every dialog shown
// (confirmations are answered by `confirmAnswer`).
async function openPage({ colorScheme = 'light', confirmAnswer = true } = {}) {
  const context = await browser.newContext({ colorScheme, timezoneId: 'UTC' });
  await context.route('**/*', (route) =>
    new URL(route.request().url()).hostname === '127.0.0.1' ? route.continue() : route.abort(),
  );
  const page = await context.newPage();
  page.on('request', (r) => {
    if (new URL(r.url()).hostname !== '127.0.0.1') external.push(r.url());
  });
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(`${d.type()}: ${d.message()}`);
    d.type() === 'confirm' && confirmAnswer ? d.accept() : d.dismiss();
  });
  const posts = [];
  page.on('request', (r) => r.method() === 'POST' && posts.push(new URL(r.url()).pathname));
  await page.goto(base + '/');
  return { page, context, dialogs, posts };
}

const createProfile = async (name, apiKey) => {
  const r = await fetch(`${base}/api/profiles`, { method: 'POST', body: JSON.stringify({ name, api_key: apiKey }) });
  assert.equal(r.status, 200, await r.text());
};

const cardFor = (page, name) => page.locator('.profile-card').filter({ has: page.getByText(name, { exact: true }) });

describe('dashboard', () => {
  test('its look is compiled in, its icons are drawn, nothing leaves the machine', async () => {
    for (const [name, key] of [
      ['prod', 'fw-1250'],
      ['staging', 'fw-90'],
      ['research', 'fw-901'],
      ['sandbox', 'fw-zero'],
    ]) {
      await createProfile(name, key);
    }
    await fetch(`${base}/api/sync`, { method: 'POST' });
    for (const colorScheme of ['light', 'dark']) {
      const { page, context } = await openPage({ colorScheme });
      await cardFor(page, 'research').locator('.usage').waitFor();
      const look = await page.evaluate(() => {
        const style = (el) => getComputedStyle(el);
        const card = document.querySelector('.profile-card');
        const icon = document.querySelector('.profile-card .delete .material-symbols-outlined');
        const theme = document.getElementById(document.documentElement.classList.contains('dark') ? 'icon-moon' : 'icon-sun');
        return {
          body: style(document.body).backgroundColor,
          card: [style(card).display, style(card).borderRadius, style(card).backgroundColor],
          green: style(document.querySelector('.usage.text-green-600')).color,
          amber: style(document.querySelector('.usage.text-amber-500')).color,
          red: style(document.querySelector('.usage.text-red-600')).color,
          icons: [icon, theme].map((el) => [el.textContent.trim(), Math.round(el.querySelector('svg').getBoundingClientRect().width)]),
        };
      });
      const dark = colorScheme === 'dark';
      assert.deepEqual(look, {
        body: dark ? 'rgb(10, 10, 10)' : 'rgb(250, 250, 250)',
        card: ['flex', '8px', dark ? 'rgb(23, 23, 23)' : 'rgb(255, 255, 255)'],
        green: 'rgb(22, 163, 74)',
        amber: 'rgb(245, 158, 11)',
        red: 'rgb(220, 38, 38)',
        icons: [['', 20], ['', 20]], // drawn, not their names as text
      });
      await page.screenshot({ path: path.join(OUTPUT, `dashboard-${colorScheme}.png`), fullPage: true });
      await context.close();
    }
    assert.deepEqual(external, []);
  });

  test('alerts: the highest threshold crossed on its card, recent events in the panel', async () => {
    await createProfile('hot', 'fw-901');
    await createProfile('over', 'fw-over');
    await createProfile('calm', 'fw-1250');
    let page, context;
    ({ page, context } = await openPage());
    await cardFor(page, 'calm').waitFor();
    assert.equal(await page.locator('#alerts-panel').isHidden(), true); // nothing crossed yet
    await context.close();

    await fetch(`${base}/api/sync`, { method: 'POST' });
    ({ page, context } = await openPage());
    await cardFor(page, 'over').locator('.alert-badge').waitFor();
    const badge = async (name) => {
      const b = cardFor(page, name).locator('.alert-badge');
      return (await b.count()) === 0 ? null : { text: await b.textContent(), cls: await b.getAttribute('class'), title: await b.getAttribute('title') };
    };
    const hot = await badge('hot');
    assert.equal(hot.text, '80%');
    assert.match(hot.cls, /text-amber-700/);
    assert.match(hot.title, /^80% crossed .* · recorded$/);
    const over = await badge('over');
    assert.equal(over.text, '100%');
    assert.match(over.cls, /text-red-700/);
    assert.equal(await badge('calm'), null);
    assert.equal(await page.locator('#alerts-panel').isVisible(), true);
    const items = await page.locator('#alert-list .alert-item').allTextContents();
    assert.equal(items.length, 5); // hot: 50, 80; over: 50, 80, 100
    assert.match(items.join('\n').replace(/\s+/g, ' '), /over crossed 100% \(120\.0%, \$120\.00 of \$100\)/);
    await page.screenshot({ path: path.join(OUTPUT, 'dashboard-alerts.png'), fullPage: true });
    await context.close();
  });

  test('history: a chart of this month on each card, the projection in words', async () => {
    await createProfile('trend', 'fw-70');
    await createProfile('fresh', 'fw-1250');
    // Twelve hours at $2 an hour up to now, against a limit of $1000.
    psql(
      `INSERT INTO spend_samples SELECT p.id, date_trunc('second', now()) - make_interval(hours => 12 - g), 2 * g, 1000
       FROM profiles p, generate_series(0, 12) g WHERE p.name = 'trend'`,
      DB,
    );
    const { page, context } = await openPage();
    await cardFor(page, 'trend').locator('.spend-chart').waitFor();
    const chart = cardFor(page, 'trend').locator('.spend-chart');
    for (const part of ['.spend-line', '.limit-line', '.projection-line']) {
      assert.equal(await chart.locator(part).count(), 1, part);
    }
    assert.equal(await chart.locator('.projection-line').getAttribute('stroke-dasharray'), '4 3');
    const history = (await (await fetch(`${base}/api/history?days=35`)).json()).edges;
    const projection = history.find((h) => h.name === 'trend').projection;
    assert.ok(projection, JSON.stringify(history));
    const words = (await cardFor(page, 'trend').locator('.projection-words').textContent()).trim();
    const day = (d) => d.toLocaleDateString('en-US', { month: 'short', day: 'numeric', timeZone: 'UTC' });
    const expected = projection.limit_reached_at
      ? `limit reached around ${day(new Date(projection.limit_reached_at))}`
      : `on track for $${projection.month_end_spend_usd.toFixed(2)} by ${day(new Date(projection.period_end + 'T00:00:00Z'))}`;
    assert.equal(words, expected);
    // No samples: no chart, and the page says why.
    assert.equal(await cardFor(page, 'fresh').locator('.spend-chart').count(), 0);
    assert.equal((await cardFor(page, 'fresh').locator('.projection-words').textContent()).trim(), 'not enough data yet');
    await page.screenshot({ path: path.join(OUTPUT, 'dashboard-history.png'), fullPage: true });
    await context.close();
  });

  test('the content security policy refuses a script added to the page', async () => {
    const { page, context } = await openPage();
    await page.locator('#empty-state').waitFor();
    const outcome = await page.evaluate(async () => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
      const script = document.createElement('script');
      script.textContent = 'window.injected = true;';
      document.head.appendChild(script);
      const button = document.createElement('button');
      button.setAttribute('onclick', 'window.clicked = true');
      document.body.appendChild(button);
      button.click();
      await new Promise((r) => setTimeout(r, 100));
      return { injected: window.injected === true, clicked: window.clicked === true, violations };
    });
    assert.equal(outcome.injected, false);
    assert.equal(outcome.clicked, false);
    assert.ok(outcome.violations.includes('script-src-elem'), JSON.stringify(outcome.violations));
    assert.ok(outcome.violations.includes('script-src-attr'), JSON.stringify(outcome.violations));
    await context.close();
  });

  test('empty store: counts, empty state and the add dialog', async () => {
    const { page, context } = await openPage();
    await page.locator('#empty-state').waitFor();
    assert.equal(await page.textContent('#header-stats'), '0/0 active');
    assert.match(await page.textContent('#profile-list'), /No accounts configured\./);
    assert.equal(await page.evaluate(() => document.getElementById('add-dialog').open), false);
    await page.getByRole('button', { name: '+ Add Your First Account' }).click();
    assert.equal(await page.evaluate(() => document.getElementById('add-dialog').open), true);
    await context.close();
  });

  test('add, toggle and delete through the page', async () => {
    await createProfile('taken', 'fw-90');
    const { page, context, posts, dialogs } = await openPage({ confirmAnswer: false });
    await cardFor(page, 'taken').waitFor();
    await page.getByRole('button', { name: '+ Add Account' }).click();
    const form = page.locator('#add-form');

    // Blanks only: nothing is sent.
    await form.locator('input[name=name]').fill('   ');
    await form.locator('input[name=api_key]').fill('fw-70');
    await form.getByRole('button', { name: 'Add Account' }).click();
    await form.locator('input[name=name]').fill('team');
    await form.locator('input[name=api_key]').fill('  ');
    await form.getByRole('button', { name: 'Add Account' }).click();
    await page.waitForTimeout(200);
    assert.deepEqual(posts, []);

    // A name that is taken: the add fails and the dialog stays open with its values.
    await form.locator('input[name=name]').fill('taken');
    await form.locator('input[name=api_key]').fill('fw-70');
    await form.getByRole('button', { name: 'Add Account' }).click();
    await page.waitForResponse((r) => r.url().endsWith('/api/profiles') && r.request().method() === 'POST');
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => document.getElementById('add-dialog').open), true);
    assert.equal(await form.locator('input[name=name]').inputValue(), 'taken');

    await form.locator('input[name=name]').fill('team');
    await form.getByRole('button', { name: 'Add Account' }).click();
    await cardFor(page, 'team').waitFor();
    assert.equal(await page.evaluate(() => document.getElementById('add-dialog').open), false);
    assert.equal(await page.textContent('#header-stats'), '2/2 active');

    await cardFor(page, 'team').locator('[data-action=toggle]').click();
    await cardFor(page, 'team').getByText('disabled', { exact: true }).waitFor();
    assert.equal(await page.textContent('#header-stats'), '1/2 active');

    await cardFor(page, 'team').locator('[data-action=delete]').click(); // declined
    await page.waitForTimeout(200);
    assert.deepEqual(dialogs, ['confirm: Remove account?']);
    assert.equal(posts.filter((p) => p.endsWith('/delete')).length, 0);
    await context.close();

    const second = await openPage({ confirmAnswer: true });
    await cardFor(second.page, 'team').locator('[data-action=delete]').click();
    await second.page.waitForFunction(() => document.querySelectorAll('.profile-card').length === 1);
    assert.deepEqual(second.posts, ['/api/profiles/team/delete']);
    await second.context.close();
  });

  test('sync all: label while running, figures, colours and states', async () => {
    for (const [name, key] of [
      ['p1250', 'fw-1250'],
      ['p70', 'fw-70'],
      ['p90', 'fw-90'],
      ['p901', 'fw-901'],
      ['pzero', 'fw-zero'],
      ['slow', 'fw-slow'],
      ['idle', 'fw-70'],
    ]) {
      await createProfile(name, key);
    }
    await fetch(`${base}/api/profiles/idle/toggle`, { method: 'POST' }); // disabled: never synced
    psql(
      `INSERT INTO profiles (id, name, api_key, account_id, enabled, last_sync_error)
       VALUES ('0190f2c4-8a1b-7c3d-9e4f-0a1b2c3d4e5f', 'broken', 'fw-x', 'ax', false, 'HTTP 500: "quoted" & <tagged> ''single''')`,
      DB,
    );
    const { page, context } = await openPage();
    await cardFor(page, 'idle').waitFor();
    assert.match(await cardFor(page, 'p1250').locator('.sync').textContent(), /pending/);

    const button = page.locator('#sync-btn');
    await button.click();
    assert.equal(await button.textContent(), 'Syncing\u2026');
    assert.equal(await button.isDisabled(), true);
    await page.waitForFunction(() => document.getElementById('sync-btn').textContent === 'Sync All');
    assert.equal(await button.isDisabled(), false);
    await page.waitForFunction(() => document.querySelector('.profile-card .sync').textContent.includes('synced'));

    const spend = async (name) => (await cardFor(page, name).locator('.spend').textContent()).replace(/\s+/g, ' ').trim();
    const colour = async (name) => cardFor(page, name).locator('.usage').getAttribute('class');
    assert.equal(await spend('p1250'), '$12.50 / $100 12.5%');
    assert.match(await colour('p1250'), /text-green-600/);
    assert.equal(await spend('p70'), '$70.00 / $100 70.0%');
    assert.match(await colour('p70'), /text-green-600/);
    assert.match(await colour('p90'), /text-amber-500/);
    assert.equal(await spend('p901'), '$90.10 / $100 90.1%');
    assert.match(await colour('p901'), /text-red-600/);
    assert.equal(await spend('pzero'), 'No data');

    const profiles = (await (await fetch(`${base}/api/profiles`)).json()).edges;
    const synced = new Date(profiles.find((p) => p.name === 'p1250').last_sync);
    const hhmm = `${String(synced.getUTCHours()).padStart(2, '0')}:${String(synced.getUTCMinutes()).padStart(2, '0')}`;
    assert.equal((await cardFor(page, 'p1250').locator('.sync').textContent()).trim(), `synced ${hhmm}`);
    assert.equal((await cardFor(page, 'idle').locator('.sync').textContent()).trim(), 'pending');
    const error = cardFor(page, 'broken').locator('.sync span');
    assert.equal((await error.textContent()).trim(), 'sync error');
    assert.equal(await error.getAttribute('title'), `HTTP 500: "quoted" & <tagged> 'single'`);
    await context.close();
  });

  test('a hostile name is shown as typed and its buttons act on it', async () => {
    const hostile = `x"y'z<b>&amp;</script><img src=x onerror="alert(1)">\${1}`;
    await createProfile(hostile, 'fw-70');
    await createProfile('bystander', 'fw-70');
    const { page, context, dialogs, posts } = await openPage({ confirmAnswer: true });
    const card = cardFor(page, hostile);
    await card.waitFor();
    assert.equal(await card.locator('.profile-name').textContent(), hostile);
    assert.equal(await page.locator('img').count(), 0);

    await card.locator('[data-action=toggle]').click();
    await card.getByText('disabled', { exact: true }).waitFor();
    await card.locator('[data-action=delete]').click();
    await cardFor(page, 'bystander').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.profile-card').length === 1);
    assert.deepEqual(dialogs, ['confirm: Remove account?']); // no alert ran
    const encoded = encodeURIComponent(hostile);
    assert.deepEqual(posts, [`/api/profiles/${encoded}/toggle`, `/api/profiles/${encoded}/delete`]);
    const left = (await (await fetch(`${base}/api/profiles`)).json()).edges;
    assert.deepEqual(left.map((p) => [p.name, p.enabled]), [['bystander', true]]);
    await context.close();
  });

  test('theme: the browser preference first, then the stored choice', async () => {
    const { page, context } = await openPage({ colorScheme: 'dark' });
    const state = () =>
      page.evaluate(() => ({
        dark: document.documentElement.classList.contains('dark'),
        sunHidden: document.getElementById('icon-sun').classList.contains('hidden'),
        moonHidden: document.getElementById('icon-moon').classList.contains('hidden'),
        stored: localStorage.getItem('theme'),
      }));
    await page.waitForFunction(() => !document.getElementById('icon-moon').classList.contains('hidden'));
    assert.deepEqual(await state(), { dark: true, sunHidden: true, moonHidden: false, stored: null });
    await page.getByRole('button', { name: 'Toggle theme' }).click();
    assert.deepEqual(await state(), { dark: false, sunHidden: false, moonHidden: true, stored: 'light' });
    await page.reload();
    await page.waitForFunction(() => !document.getElementById('icon-sun').classList.contains('hidden'));
    assert.deepEqual(await state(), { dark: false, sunHidden: false, moonHidden: true, stored: 'light' });
    await context.close();
  });
});
