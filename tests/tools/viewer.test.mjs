// The viewer in a real headless browser: Debian's chromium driven by playwright-core, against
// `navo view` and streams of known values (skeleton_outlet, signal_outlet, the simulator).
// The joint positions and colours are read back from the page's scene, as drawn; the plots'
// newest column from the page's plots, as drawn.
//
// Environment: NAVO_PROGRAM, SKELETON_OUTLET, SIGNAL_OUTLET and ORVESSA_PROGRAM (set by
// CTest), NAVO_CHROMIUM (else chromium on PATH), NAVO_TEST_ARTIFACTS (else
// NAVO_TEST_ARTIFACTS_DEFAULT) for the screenshots.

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
  constructor(command, args, env = {}) {
    this.process = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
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

async function startSignals(args, env = {}) {
  const name = uniqueName('viewer-signal');
  const child = new Child(required('SIGNAL_OUTLET'), ['--name', name, ...args], env);
  const ready = JSON.parse(await child.line(/"event":"ready"/));
  return { child, name, uid: ready.uid };
}

// Returns the sidebar's texts that are cut: wider than their box, unless they end in an
// ellipsis and show the whole text on hover; and whether the sidebar scrolls sideways.
async function cutInSidebar(page) {
  return page.evaluate(() => {
    const cut = [];
    const panel = document.getElementById('panel');
    for (const e of panel.querySelectorAll('*')) {
      if (![...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim())) continue;
      if (e.offsetParent === null || e.clientWidth === 0) continue;
      if (e.scrollWidth <= e.clientWidth + 1) continue;
      const style = getComputedStyle(e);
      if (style.textOverflow === 'ellipsis' && e.title === e.textContent) continue;
      cut.push(`${e.tagName.toLowerCase()}#${e.id}.${e.className}: ${e.textContent.slice(0, 60)}`);
    }
    if (panel.scrollWidth > panel.clientWidth + 1) cut.push(`the sidebar scrolls sideways (${panel.scrollWidth} > ${panel.clientWidth})`);
    return cut;
  });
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

    // A click on a joint reads it out and plots its X, Y and Z.
    const hand = stream.poses[1][0].joints.find((j) => j.label === 'HandRight');
    const picked = await page.evaluate((at) => window.navoViewer.pick(at), hand.position);
    assert.equal(picked?.label, 'HandRight', `picked ${JSON.stringify(picked)}`);
    assert.equal(picked.trackingId, stream.poses[1][0].trackingId);
    await page.waitForFunction(() => !document.getElementById('joint').hidden);
    assert.equal(await page.locator('#joint-name').textContent(), `HandRight · id ${picked.trackingId} · tracked`);
    assert.equal(await page.locator('#joint-y').textContent(), `${hand.position[1].toFixed(3)} m`);
    assert.equal(await page.locator('#joint-confidence').textContent(), '1');
    await waitForScene(page, (s) => s.plots.joint?.samples > 3, 'the joint on the plot');
    assert.match((await page.evaluate(() => window.navoViewer.snapshot())).plots.joint.title, /^HandRight · id \d+ \(m\)$/);
    await page.locator('#joint-clear').click();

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
      const fitted = await waitForScene(deep, (s) => s.inView.people && s.people.some((p) => p.visible), 'the people in view at 800x500');
      assert.equal(fitted.drawing, true);
      await deep.screenshot({ path: path.join(artifacts, 'viewer-800x500.png') });
    } finally {
      await deep.close();
      await first.child.stop();
      await second.child.stop();
    }
  });

  test('a person from the simulator fills a third of the view, with swatch and id, nothing cut', async (t) => {
    if (!process.env.ORVESSA_PROGRAM) {
      t.skip('the program is not built (ORVESSA_PROGRAM unset)');
      return;
    }
    const id = uniqueName('viewer-sim');
    const sim = new Child(process.env.ORVESSA_PROGRAM, [], { ORVESSA_SIM_ID: id, ORVESSA_SIM_SEED: '3' });
    children.push(sim);
    await sim.line(/starting to track/);
    const sized = await context.newPage();
    try {
      for (const [width, height] of [[1280, 800], [800, 500]]) {
        await sized.setViewportSize({ width, height });
        await sized.goto(`${url}?source_id=${encodeURIComponent(`${id}-0`)}`);
        const s = await waitForScene(
          sized,
          (snap) => snap.framesDrawn > 10 && snap.people.some((p) => p.visible && p.heightFraction >= 1 / 3) && snap.inView.people,
          `a person filling a third of the height at ${width}x${height}`,
        );
        assert.equal(s.preset, 'camera', 'the default viewpoint is the sensor\'s');
        // Each person drawn has their swatch, in their colour, and their tracking id.
        await sized.waitForFunction(() => document.querySelectorAll('#people .person').length > 0);
        const listed = await sized.evaluate(() => [...document.querySelectorAll('#people .person')].map((e) => ({
          id: e.querySelector('.person-id').textContent,
          color: getComputedStyle(e.querySelector('.swatch')).backgroundColor,
        })));
        const drawn = (await sized.evaluate(() => window.navoViewer.snapshot())).people.filter((p) => p.visible);
        const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
        for (const p of drawn) {
          assert.ok(listed.some((l) => l.id === `id ${p.trackingId}` && l.color === rgb(p.color)), `person ${p.trackingId} (${p.color}) in ${JSON.stringify(listed)}`);
        }
        assert.ok(listed.every((l) => !/#\d/.test(l.id)), 'no block numbers');
        assert.deepEqual(await cutInSidebar(sized), [], `nothing cut at ${width}x${height}`);
        await sized.screenshot({ path: path.join(artifacts, `viewer-sim-${width}x${height}.png`) });
      }
    } finally {
      await sized.close();
      await sim.stop();
    }
  });

  test('a 64-channel stream at 1 kHz is plotted without falling behind for 30 s, beside a text stream', async () => {
    const signal = await startSignals(['--channels', '64', '--rate', '1000']);
    const markers = await startSignals(['--text', '--rate', '2', '--type', 'Markers']);
    children.push(signal.child, markers.child);
    const plotted = await context.newPage();
    try {
      await plotted.goto(`${url}?uid=none`);
      for (const s of [signal, markers]) await plotted.locator(`.plot-toggle input[data-uid="${s.uid}"]`).check({ timeout: 15000 });
      await waitForScene(plotted, (s) => s.plots.streams.find((p) => p.uid === signal.uid)?.channels.length === 64, 'the channels');
      // Every channel shown, labelled from the description; a 5 s window.
      const card = plotted.locator(`.plot-card[data-uid="${signal.uid}"]`);
      await card.locator('.channel-picker summary').click();
      await card.locator('.channels-all').click();
      await card.locator('.channel-picker summary').click();
      await plotted.selectOption('#plot-window', '5');
      const cdp = await plotted.context().newCDPSession(plotted);
      const heap = async () => {
        await cdp.send('HeapProfiler.collectGarbage');
        return (await cdp.send('Runtime.getHeapUsage')).usedSize;
      };
      const plotOf = (snap) => snap.plots.streams.find((p) => p.uid === signal.uid);
      const lags = [];
      let heapAfterWarmUp = null;
      let frames = null;
      for (let second = 1; second <= 30; second += 1) {
        await new Promise((resolve) => setTimeout(resolve, 1000));
        const snap = await plotted.evaluate(() => window.navoViewer.snapshot());
        const p = plotOf(snap);
        assert.equal(p.shown.length, 64);
        assert.ok(p.newestDrawn, 'a column is drawn');
        // Channel 0 holds each sample's push time: the newest drawn against the clock now.
        lags.push(snap.serverNow - p.newestDrawn.max[0]);
        assert.equal(p.lost, 0);
        if (second === 10) {
          heapAfterWarmUp = await heap();
          frames = snap.plots.framesDrawn;
        }
        if (second === 30) {
          assert.ok(snap.plots.framesDrawn - frames > 20 * 10, `plots drawn ${snap.plots.framesDrawn - frames} times in 20 s`);
          // Two windows of one-pixel columns, not every sample.
          assert.ok(p.columns < 4000, `${p.columns} columns kept`);
          assert.ok(p.received > 25000, `${p.received} samples received`);
        }
      }
      const worst = Math.max(...lags);
      console.log(`plot lag over 30 s: median ${lags.sort((a, b) => a - b)[15].toFixed(3)} s, worst ${worst.toFixed(3)} s`);
      assert.ok(worst < 0.5, `the newest drawn sample fell ${worst.toFixed(3)} s behind`);
      const grown = (await heap()) - heapAfterWarmUp;
      console.log(`page heap grew ${(grown / 1e6).toFixed(2)} MB from 10 s to 30 s`);
      assert.ok(grown < 4e6, `the page's heap grew ${(grown / 1e6).toFixed(1)} MB in 20 s`);
      // The text stream's samples are markers on the same time axis.
      const text = (await plotted.evaluate(() => window.navoViewer.snapshot())).plots.streams.find((p) => p.uid === markers.uid);
      assert.equal(text.text, true);
      assert.ok(text.events >= 10, `${text.events} events`);
      await plotted.screenshot({ path: path.join(artifacts, 'viewer-plots-64ch.png') });
    } finally {
      await plotted.close();
      await signal.child.stop();
      await markers.child.stop();
    }
  });

  test('a private stream that does not let the viewer in says why, in the list and on the console', async () => {
    const keys = fs.mkdtempSync(path.join(os.tmpdir(), 'navo-viewer-keys-'));
    try {
      execFileSync(required('NAVO_PROGRAM'), ['keygen', path.join(keys, 'producer')]);
      const secret = await startSignals(['--channels', '2', '--rate', '10', '--type', 'Mocap'], {
        NAVO_PRIVATE: '1',
        NAVO_KEY_FILE: path.join(keys, 'producer'),
        NAVO_ALLOW_LIST: path.join(keys, 'producer.pub'),
      });
      children.push(secret.child);
      await page.goto(`${url}?uid=${secret.uid}`);
      const s = await waitForScene(page, (snap) => snap.streamState?.state === 'refused', 'the refusal');
      const why = `stream with uid '${secret.uid}' is private and did not let this consumer in (stream_inlet::info: the stream is private and this consumer has no key pair (set NAVO_KEY_FILE))`;
      assert.equal(s.streamState.message, why);
      assert.equal(await page.locator('#overlay').textContent(), why);
      // Marked private in the details and the list once discovery lists it.
      await page.locator('#stream-private').waitFor({ state: 'visible', timeout: 10000 });
      assert.equal(await page.locator(`button[data-uid="${secret.uid}"] .private`).textContent(), 'private');
      const deadline = Date.now() + 5000;
      while (!viewer.stderr.includes(`navo view: ${why}\n`) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 100));
      assert.ok(viewer.stderr.includes(`navo view: ${why}\n`), `the console says: ${viewer.stderr}`);
      await page.screenshot({ path: path.join(artifacts, 'viewer-private.png') });
      await secret.child.stop();
    } finally {
      fs.rmSync(keys, { recursive: true, force: true });
    }
  });

  test('a recording scrubbed to a time shows the sample recorded then', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'navo-viewer-recording-'));
    const file = path.join(dir, 'poses.navo');
    let shown = null;
    try {
      const stream = await startSkeletons('standard');
      children.push(stream.child);
      const recorder = new Child(required('NAVO_PROGRAM'), ['record', file, '--source-id', stream.source_id, '--duration', '3']);
      await new Promise((resolve) => setTimeout(resolve, 1500));
      stream.child.send('pose 1');
      assert.equal(await recorder.exited, 0, recorder.stderr);
      await stream.child.stop();
      const csvDir = path.join(dir, 'csv');
      execFileSync(required('NAVO_PROGRAM'), ['export', file, '--csv', csvDir]);
      const [csvName] = fs.readdirSync(csvDir);
      const [header, ...rows] = fs.readFileSync(path.join(csvDir, csvName), 'utf8').trim().split('\n').map((l) => l.split(','));
      const column = (label) => header.indexOf(label);
      const times = rows.map((r) => Number(r[column('recorder_time')]));

      shown = new Child(required('NAVO_PROGRAM'), ['view', file, '--port', '0']);
      const fileUrl = (await shown.line(/^navo view: serving /)).match(/(http:\/\/127\.0\.0\.1:\d+\/)/)[1];
      const rec = await context.newPage();
      try {
        await rec.goto(fileUrl);
        const start = await waitForScene(rec, (s) => s.recording && s.watching && s.framesDrawn > 0, 'the recording');
        // The cursor at a time in each pose: the readout of the first person's right hand is
        // the file's value for the last sample recorded at or before it.
        for (const fraction of [0.2, 0.8]) {
          const t = start.recording.start + fraction * (start.recording.end - start.recording.start);
          await rec.evaluate((at) => window.navoViewer.seek(at), t);
          const row = rows[times.findLastIndex((x) => x <= t)];
          const want = ['X', 'Y', 'Z'].map((a) => Number(row[column(`HandRight_${a}`)]));
          const s = await waitForScene(rec, (snap) => snap.lastSample && Math.abs(snap.lastSample.local_timestamp - Number(row[column('recorder_time')])) < 1e-9, `the sample at ${t}`);
          const picked = await rec.evaluate((at) => window.navoViewer.pick(at), want);
          assert.equal(picked?.label, 'HandRight', `picked ${JSON.stringify(picked)} at ${t}`);
          for (let a = 0; a < 3; a += 1) assert.ok(Math.abs(picked.position[a] - want[a]) < 1e-6, `${picked.position} against ${want}`);
          assert.equal(await rec.locator('#joint-x').textContent(), `${want[0].toFixed(3)} m`);
          assert.equal(s.cursor, t);
        }
        assert.ok((await rec.locator('#time-readout').textContent()).endsWith(' s'));
        await rec.locator('#play').click();
        await waitForScene(rec, (snap) => snap.playing && snap.cursor > start.recording.start + 0.8 * (start.recording.end - start.recording.start) + 0.1, 'playing on');
        await rec.screenshot({ path: path.join(artifacts, 'viewer-recording.png') });
      } finally {
        await rec.close();
      }
    } finally {
      await shown?.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('stops cleanly when interrupted, with a page still open', async () => {
    viewer.process.kill('SIGTERM');
    const code = await viewer.exited;
    assert.equal(code, 143, 'SIGTERM ends navo view with 128 + 15');
    // The console said only why the private stream kept the viewer out.
    assert.deepEqual(viewer.stderr.split('\n').filter((l) => l && !/is private and did not let this consumer in/.test(l)), []);
  });
});
