// The browser-sketch example (docs/examples/web/) served by `navo view --root`, in Debian's
// chromium: it connects to the WebSocket as docs/viewer-protocol.md says, reads the layout
// from the declaration, and draws each person where they were pushed, one colour per
// tracking id whichever block carries them. The page loads nothing from elsewhere.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { CHROMIUM_ARGS, Child, artifacts, findChromium, required, uniqueName } from './browser_support.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

const TOLERANCE = 1e-4; // meters; samples travel as float32
const exampleRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../docs/examples/web');

// Polls window.sketch until check() returns true; fails with the last state otherwise.
async function waitForSketch(page, check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let state = null;
  let problem = '';
  while (Date.now() < deadline) {
    state = await page.evaluate(() => JSON.parse(JSON.stringify(window.sketch ?? null)));
    try {
      if (state && check(state)) return state;
    } catch (e) {
      problem = e.message;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`${what} not seen within ${timeoutMs} ms${problem ? ` (${problem})` : ''}; last: ${JSON.stringify(state).slice(0, 2000)}`);
}

// Throws unless the sketch drew exactly the expected people, every joint where it was pushed.
function assertDrawn(state, expected) {
  assert.equal(state.people.length, expected.length, 'people drawn');
  for (const want of expected) {
    const got = state.people.find((p) => p.trackingId === want.trackingId);
    assert.ok(got, `tracking id ${want.trackingId} not drawn`);
    for (const joint of want.joints) {
      const drawn = got.joints[joint.label];
      assert.ok(drawn, `${want.trackingId} ${joint.label} not drawn`);
      for (let a = 0; a < 3; a += 1) {
        assert.ok(Math.abs(drawn.position[a] - joint.position[a]) < TOLERANCE,
          `${want.trackingId} ${joint.label}: drawn at ${drawn.position}, pushed ${joint.position}`);
      }
    }
  }
}

describe('the browser-sketch example', () => {
  let server;
  let url;
  let context;
  let page;
  const children = [];
  const elsewhere = [];
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'navo-web-example-profile-'));

  before(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    server = new Child(required('NAVO_PROGRAM'), ['view', '--port', '0', '--root', exampleRoot]);
    url = (await server.line(/^navo view: serving /)).match(/(http:\/\/127\.0\.0\.1:\d+\/)/)[1];
    context = await chromium.launchPersistentContext(profile, {
      executablePath: findChromium(),
      headless: true,
      viewport: { width: 900, height: 600 },
      args: CHROMIUM_ARGS,
    });
    page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
    page.on('request', (r) => {
      if (!r.url().startsWith(url) && !r.url().startsWith(url.replace('http:', 'ws:'))) elsewhere.push(r.url());
    });
  });

  after(async () => {
    await context?.close();
    for (const c of children) await c.stop();
    await server?.stop();
    fs.rmSync(profile, { recursive: true, force: true });
  });

  test('draws the people of the stream it is given, keyed by tracking id', async () => {
    const stream = new Child(required('SKELETON_OUTLET'), ['--name', uniqueName('web-standard'), '--layout', 'standard']);
    children.push(stream);
    const ready = JSON.parse(await stream.line(/"event":"ready"/));
    await page.goto(`${url}?uid=${encodeURIComponent(ready.uid)}`);

    const first = await waitForSketch(page, (s) => {
      if (s.watching !== ready.uid || s.samples === 0) return false;
      assertDrawn(s, ready.poses[0]);
      return true;
    }, 'pose 0');
    const colourOf = (s, id) => s.people.find((p) => p.trackingId === id).colour;
    const ids = ready.poses[0].map((p) => p.trackingId);
    assert.notEqual(colourOf(first, ids[0]), colourOf(first, ids[1]), 'one colour per person');
    await page.screenshot({ path: path.join(artifacts, 'web-example.png') });

    // The two people swap blocks: each keeps their colour.
    stream.send('pose 2');
    const swapped = await waitForSketch(page, (s) => {
      assertDrawn(s, ready.poses[2]);
      return s.people[0].trackingId === ids[1];
    }, 'pose 2');
    for (const id of ids) assert.equal(colourOf(swapped, id), colourOf(first, id), `colour of ${id}`);
    assert.deepEqual(elsewhere, [], 'requests to elsewhere');
  });

  test('reads another order and unit from the description', async () => {
    const stream = new Child(required('SKELETON_OUTLET'), ['--name', uniqueName('web-reordered'), '--layout', 'reordered']);
    children.push(stream);
    const ready = JSON.parse(await stream.line(/"event":"ready"/));
    await page.goto(`${url}?uid=${encodeURIComponent(ready.uid)}`);
    await waitForSketch(page, (s) => {
      if (s.watching !== ready.uid || s.samples === 0) return false;
      assertDrawn(s, ready.poses[0]);
      return true;
    }, 'the reordered pose');
    assert.deepEqual(elsewhere, [], 'requests to elsewhere');
  });
});
