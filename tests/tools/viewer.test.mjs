// The viewer in a real headless browser: Debian's chromium driven by playwright-core, against
// `navo view` and skeleton streams of known poses (skeleton_outlet). The joint positions and
// colours are read back from the page's scene, as drawn.
//
// Environment: NAVO_PROGRAM and SKELETON_OUTLET (set by CTest), NAVO_CHROMIUM (else chromium
// on PATH), NAVO_TEST_ARTIFACTS (else NAVO_TEST_ARTIFACTS_DEFAULT) for the screenshots.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

const PERSON_COLORS = ['#42a5f5', '#66bb6a'];
const STATE_COLORS = { inferred: '#ffa726', lost: '#7a808c' };
const TOLERANCE = 1e-4; // meters; samples travel as float32

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run this test through ctest`);
  return value;
}

function findChromium() {
  if (process.env.NAVO_CHROMIUM) return process.env.NAVO_CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium is not on PATH (Debian package chromium; ./dev installs it) and NAVO_CHROMIUM is not set');
  }
}

const artifacts = process.env.NAVO_TEST_ARTIFACTS || process.env.NAVO_TEST_ARTIFACTS_DEFAULT || path.join(os.tmpdir(), 'navo-test-artifacts');
const uniqueName = (prefix) => `${prefix}-${process.pid}-${Math.random().toString(36).slice(2, 8)}`;

// A child process whose standard output is read line by line.
class Child {
  constructor(command, args) {
    this.process = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = [];
    this.waiters = [];
    this.stderr = '';
    let partial = '';
    this.process.stdout.setEncoding('utf8');
    this.process.stdout.on('data', (chunk) => {
      partial += chunk;
      const parts = partial.split('\n');
      partial = parts.pop();
      this.lines.push(...parts);
      for (const w of this.waiters.splice(0)) w();
    });
    this.process.stderr.setEncoding('utf8');
    this.process.stderr.on('data', (chunk) => {
      this.stderr += chunk;
    });
    this.exited = new Promise((resolve) => this.process.on('exit', resolve));
  }

  // Returns the first line (from the start) that matches, waiting up to timeoutMs.
  async line(pattern, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = this.lines.find((l) => pattern.test(l));
      if (found !== undefined) return found;
      if (Date.now() >= deadline) throw new Error(`no line matching ${pattern} within ${timeoutMs} ms; stderr: ${this.stderr}`);
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 100);
      });
    }
  }

  send(line) {
    this.process.stdin.write(`${line}\n`);
  }

  async stop() {
    if (this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill('SIGTERM');
      await this.exited;
    }
  }
}

async function startSkeletons(layout) {
  const child = new Child(required('SKELETON_OUTLET'), ['--name', uniqueName(`viewer-${layout}`), '--layout', layout]);
  const ready = JSON.parse(await child.line(/"event":"ready"/));
  return { child, uid: ready.uid, poses: ready.poses, source_id: ready.source_id };
}

// Polls the page until check(snapshot) returns true; fails with the last snapshot otherwise.
async function waitForScene(page, check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let snapshot = null;
  let problem = '';
  while (Date.now() < deadline) {
    snapshot = await page.evaluate(() => window.navoViewer.snapshot());
    try {
      if (check(snapshot)) return snapshot;
    } catch (e) {
      problem = e.message;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`${what} not seen within ${timeoutMs} ms${problem ? ` (${problem})` : ''}; last snapshot: ${JSON.stringify(snapshot).slice(0, 3000)}`);
}

// Throws unless the drawn people are the expected ones: every joint where it was pushed, in
// the colour its tracking state asks for.
function assertDrawn(snapshot, expectedPeople) {
  for (const want of expectedPeople) {
    const drawn = snapshot.people[want.index];
    assert.ok(drawn, `person ${want.index} is not in the scene`);
    assert.ok(drawn.visible, `person ${want.index} is hidden`);
    assert.equal(drawn.trackingId, want.trackingId);
    assert.equal(drawn.joints.length, want.joints.length, `person ${want.index}: joints drawn`);
    for (const joint of want.joints) {
      const got = drawn.joints.find((j) => j.label === joint.label);
      assert.ok(got, `person ${want.index}: ${joint.label} not drawn`);
      for (let a = 0; a < 3; a += 1) {
        assert.ok(
          Math.abs(got.position[a] - joint.position[a]) < TOLERANCE,
          `person ${want.index} ${joint.label}: drawn at ${got.position}, pushed ${joint.position}`,
        );
      }
      assert.equal(got.state, joint.state, `person ${want.index} ${joint.label}: state`);
      const color = joint.state === 'tracked' ? drawn.color : STATE_COLORS[joint.state];
      assert.equal(got.color, color, `person ${want.index} ${joint.label}: colour for ${joint.state}`);
    }
  }
}

describe('navo view in a headless browser', () => {
  let viewer;
  let url;
  let context;
  let page;
  const children = [];
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'navo-viewer-profile-'));

  before(async () => {
    fs.mkdirSync(artifacts, { recursive: true });
    viewer = new Child(required('NAVO_PROGRAM'), ['view', '--port', '0']);
    url = (await viewer.line(/^navo view: serving /)).match(/(http:\/\/127\.0\.0\.1:\d+\/)/)[1];
    context = await chromium.launchPersistentContext(profile, {
      executablePath: findChromium(),
      headless: true,
      viewport: { width: 1280, height: 760 },
      args: [
        '--headless',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
    await page.goto(url);
  });

  after(async () => {
    await context?.close();
    for (const c of children) await c.stop();
    await viewer?.stop();
    fs.rmSync(profile, { recursive: true, force: true });
  });

  test('draws two people where they were pushed, follows them, and shows the end', async () => {
    const stream = await startSkeletons('standard');
    children.push(stream.child);
    await page.locator(`button[data-uid="${stream.uid}"]`).click({ timeout: 15000 });

    const first = await waitForScene(
      page,
      (s) => {
        if (s.watching !== stream.uid || s.framesDrawn === 0) return false;
        assertDrawn(s, stream.poses[0]);
        return true;
      },
      'pose 0',
    );
    assert.equal(first.drawing, true, `the page cannot draw: ${first.error}`);
    assert.deepEqual(first.problems, []);
    assert.notEqual(first.people[0].color, first.people[1].color, 'one colour per person');
    assert.deepEqual(first.people.map((p) => p.color), PERSON_COLORS);
    // Every bone of the first person; the second's lost right wrist takes two bones with it.
    assert.equal(first.people[0].bones, 19);
    assert.equal(first.people[1].bones, 17);
    assert.ok(first.sensor.includes('field-of-view'), 'the camera\'s field of view is drawn');
    // The floor sits at the lowest foot pushed.
    const lowestFoot = Math.min(...stream.poses[0].flatMap((p) => p.joints.filter((j) => /Foot/.test(j.label)).map((j) => j.position[1])));
    assert.ok(Math.abs(first.floor.y - lowestFoot) < TOLERANCE && first.floor.fromFeet, `floor at ${first.floor.y}`);

    // The figures beside the picture: the received rate settles near 30 Hz, nothing is lost,
    // and the latency is measured.
    const settled = await waitForScene(
      page,
      (s) => s.stats.rate > 20 && s.stats.rate < 40 && s.stats.latencyMs != null,
      'rate and latency',
    );
    assert.equal(settled.stats.lost, 0);
    assert.ok(settled.stats.latencyMs > -50 && settled.stats.latencyMs < 1000, `latency ${settled.stats.latencyMs} ms`);
    // The panel shows the same figures (it refreshes twice a second).
    await page.waitForFunction(() => {
      const text = document.getElementById('stat-rate').textContent;
      return /^\d+\.\d Hz$/.test(text) && parseFloat(text) > 20 && parseFloat(text) < 40;
    });
    assert.match(await page.locator('#stat-latency').textContent(), /^-?\d+ ms ± \d+ ms$/);
    assert.equal(await page.locator('#stream-state').textContent(), 'live');
    assert.equal(await page.locator('#stat-camera').textContent(), 'TestCam · 58.5° × 45.6°');
    await page.screenshot({ path: path.join(artifacts, 'viewer.png') });

    stream.child.send('pose 1');
    await waitForScene(
      page,
      (s) => {
        assertDrawn(s, stream.poses[1]);
        return true;
      },
      'pose 1',
    );

    stream.child.send('end');
    await waitForScene(page, (s) => s.streamState?.state === 'ended', 'the end of the stream');
    assert.equal(await page.locator('#stream-state').textContent(), 'ended');
    assert.match(await page.locator('#overlay').textContent(), /ended/);
    await page.screenshot({ path: path.join(artifacts, 'viewer-ended.png') });
  });

  test('reads the layout from the description, not from channel numbers', async () => {
    // Tracking id first, joints backwards as confidence, z, y, x, in millimetres.
    const stream = await startSkeletons('reordered');
    children.push(stream.child);
    await page.locator(`button[data-uid="${stream.uid}"]`).click({ timeout: 15000 });
    const s = await waitForScene(
      page,
      (snap) => {
        if (snap.watching !== stream.uid || snap.framesDrawn === 0) return false;
        assertDrawn(snap, stream.poses[0]);
        return true;
      },
      'the reordered person',
    );
    assert.equal(s.people.length, 1);
    assert.deepEqual(s.problems, []);
    await stream.child.stop();
  });

  test('a person keeps their colour while their tracking id stays, whichever block carries them', async () => {
    const stream = await startSkeletons('standard');
    children.push(stream.child);
    await page.locator(`button[data-uid="${stream.uid}"]`).click({ timeout: 15000 });
    const colourOf = (s, id) => s.people.find((p) => p.visible && p.trackingId === id)?.color;
    // Pose 0: id 7 in block 0, id 12 in block 1; then the two swap blocks (pose 2); then id 7
    // leaves and id 12 is alone in block 0 (pose 3); then id 7 walks in again (pose 0).
    const steps = [
      { pose: 0, colours: { 7: PERSON_COLORS[0], 12: PERSON_COLORS[1] } },
      { pose: 2, colours: { 7: PERSON_COLORS[0], 12: PERSON_COLORS[1] } },
      { pose: 3, colours: { 12: PERSON_COLORS[1] } },
      { pose: 0, colours: { 7: PERSON_COLORS[0], 12: PERSON_COLORS[1] } },
    ];
    for (const step of steps) {
      stream.child.send(`pose ${step.pose}`);
      await waitForScene(
        page,
        (s) => {
          if (s.watching !== stream.uid) return false;
          assertDrawn(s, stream.poses[step.pose]);
          assert.equal(s.people.filter((p) => p.visible).length, stream.poses[step.pose].length);
          for (const [id, colour] of Object.entries(step.colours)) {
            assert.equal(colourOf(s, Number(id)), colour, `pose ${step.pose}: colour of id ${id}`);
          }
          return true;
        },
        `pose ${step.pose} with colours by tracking id`,
      );
    }
    const legend = await page.locator('#legend').textContent();
    assert.match(legend, /stays theirs while their tracking id does/);

    // Lost joints: faint and unconnected by default, hidden with the toggle.
    const lost = (s) => s.people[1].joints.filter((j) => j.state === 'lost');
    let s = await page.evaluate(() => window.navoViewer.snapshot());
    assert.equal(lost(s).length, 1);
    assert.ok(lost(s)[0].faint, 'a lost joint is drawn faint');
    await page.locator('#show-lost').uncheck();
    s = await waitForScene(page, (snap) => lost(snap).length === 0, 'lost joints hidden');
    assert.equal(s.people[1].bones, 17, 'hiding lost joints leaves the bones as they were');
    await page.locator('#show-lost').check();
    await waitForScene(page, (snap) => lost(snap).length === 1, 'lost joints shown again');
    await stream.child.stop();
  });

  test('opens on the stream its address names, lists source ids and hosts, and fits 800x500', async () => {
    const first = await startSkeletons('standard');
    const second = await startSkeletons('standard');
    children.push(first.child, second.child);
    const deep = await context.newPage();
    try {
      await deep.setViewportSize({ width: 800, height: 500 });
      for (const [query, uid] of [
        [`?uid=${second.uid}`, second.uid],
        [`?source_id=${encodeURIComponent(first.source_id)}`, first.uid],
      ]) {
        await deep.goto(url + query);
        await waitForScene(deep, (s) => s.watching === uid && s.framesDrawn > 0, `the stream of ${query}`);
      }
      // The list tells same-named streams apart: each shows its source id and host, on one
      // line, whole on hover.
      const about = deep.locator(`button[data-uid="${second.uid}"] .stream-source`);
      assert.equal(await about.textContent(), `source ${second.source_id}`);
      assert.equal(await about.getAttribute('title'), `source ${second.source_id}`);
      const host = deep.locator(`button[data-uid="${second.uid}"] .stream-host`);
      assert.match(await host.textContent(), /^host \S+$/);
      for (const selector of ['.stream-about', '#stat-uid', '#stat-source']) {
        // Read in one go: the list is rebuilt whenever the streams change.
        const style = await deep.evaluate((sel) => {
          const e = document.querySelector(sel);
          return { whiteSpace: getComputedStyle(e).whiteSpace, overflow: getComputedStyle(e).textOverflow, title: e.title === e.textContent };
        }, selector);
        assert.deepEqual(style, { whiteSpace: 'nowrap', overflow: 'ellipsis', title: true }, selector);
      }
      // At 800x500 the camera and the people are in the picture.
      const fitted = await waitForScene(deep, (s) => s.inView.sensor && s.inView.people && s.people.some((p) => p.visible), 'the camera and the people in view at 800x500');
      assert.equal(fitted.drawing, true);
      await deep.screenshot({ path: path.join(artifacts, 'viewer-800x500.png') });
    } finally {
      await deep.close();
      await first.child.stop();
      await second.child.stop();
    }
  });

  test('stops cleanly when interrupted, with a page still open', async () => {
    viewer.process.kill('SIGTERM');
    const code = await viewer.exited;
    assert.equal(code, 143, 'SIGTERM ends navo view with 128 + 15');
    assert.equal(viewer.stderr, '');
  });
});
