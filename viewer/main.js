// The page: talks to `navo view` over a WebSocket, lists the streams it offers, and draws the
// people of the one picked.
//
// Flow: after "watch" the server sends one sample; the page draws it and answers "ready",
// which earns the next. A hidden tab draws nothing, so it asks for nothing.
//
// Latency: sample time stamps are the producer's clock at push; the server maps them onto
// its own clock (local_timestamp). Pings give the offset from this page's clock to the
// server's, so once a sample has been drawn, "push to screen" is the server-clock time of
// the draw less the sample's server-clock time stamp. The offset is good to half the
// round trip of the ping it came from, which the page shows as the latency's uncertainty.

import { readLayout, readPeople } from './layout.js';
import { SkeletonScene, PERSON_COLORS, STATE_COLORS } from './skeleton_scene.js';

const PING_EVERY_MS = 2000;
const FIRST_PINGS = 5;       // sent 200 ms apart on connecting, for a good offset early
const CLOCK_PROBES = 8;
const RECONNECT_MS = 1500;
const LATENCY_SAMPLES = 30;

const $ = (id) => document.getElementById(id);

const view = new SkeletonScene($('view'));

// A page opened as ...?uid=U or ...?source_id=S watches that stream rather than the first.
const query = new URLSearchParams(window.location.search);
const wanted = { uid: query.get('uid') || null, sourceId: query.get('source_id') || null };

const state = {
  connection: 'connecting',
  streamType: 'Mocap',
  streams: [],
  watching: null,      // uid
  userPicked: false,
  declaration: null,
  layout: null,
  streamState: null,   // {state, final, message}
  pending: null,       // newest sample not drawn yet
  last: null,          // newest sample drawn
  framesDrawn: 0,
  drawTimes: [],
  latencies: [],
  serverHolds: [],
  clockOffset: null,   // server clock minus this page's clock, seconds
  clockUncertainty: null,
  clockProbes: [],     // the latest pings: {rtt, offset}
  pings: new Map(),
};

let socket = null;
let pingTimer = null;
let pingId = 0;

function pageSeconds() {
  return performance.now() / 1000;
}

function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

function connect() {
  const url = new URL('ws', window.location.href);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  socket = new WebSocket(url);
  setConnection('connecting');
  socket.addEventListener('open', () => {
    setConnection('connected');
    for (let i = 0; i < FIRST_PINGS; i += 1) setTimeout(ping, i * 200);
    pingTimer = setInterval(ping, PING_EVERY_MS);
    if (state.watching) watch(state.watching, state.userPicked);
  });
  socket.addEventListener('message', (event) => handle(JSON.parse(event.data)));
  socket.addEventListener('close', () => {
    clearInterval(pingTimer);
    state.pings.clear();
    setConnection('disconnected');
    setTimeout(connect, RECONNECT_MS);
  });
}

function ping() {
  pingId += 1;
  state.pings.set(pingId, pageSeconds());
  send({ op: 'ping', id: pingId });
}

function handle(message) {
  switch (message.kind) {
    case 'hello':
      state.streamType = message.stream_type || 'any';
      renderStreams();
      break;
    case 'streams':
      state.streams = message.streams;
      if (!state.watching) pickFirstStream();
      renderStreams();
      renderDetails();
      break;
    case 'declaration':
      if (message.uid !== state.watching) break;
      state.declaration = message;
      state.layout = readLayout(message);
      view.setLayout(state.layout);
      for (const p of state.layout.problems) console.warn(`navo view: ${p}`);
      renderDetails();
      break;
    case 'state':
      if (message.uid !== state.watching) break;
      state.streamState = message;
      renderDetails();
      break;
    case 'sample':
      if (message.uid !== state.watching) break;
      state.pending = message;
      break;
    case 'pong': {
      const sentAt = state.pings.get(message.id);
      state.pings.delete(message.id);
      if (sentAt === undefined) break;
      const now = pageSeconds();
      // The round trip with least delay says most about the offset: the reply was taken in
      // at most that long after the server read its clock.
      state.clockProbes.push({ rtt: now - sentAt, offset: message.server_clock - (sentAt + now) / 2 });
      if (state.clockProbes.length > CLOCK_PROBES) state.clockProbes.shift();
      const best = state.clockProbes.reduce((a, b) => (b.rtt < a.rtt ? b : a));
      state.clockOffset = best.offset;
      state.clockUncertainty = best.rtt / 2;
      break;
    }
    case 'error':
      console.warn(`navo view: ${message.message}`);
      break;
    default:
      break;
  }
}

// Picks the stream the address names, or else the first listed. A source id that several
// streams share picks none: the overlay lists them instead.
function pickFirstStream() {
  if (wanted.uid) {
    watch(wanted.uid, true);
    return;
  }
  if (wanted.sourceId) {
    const matching = state.streams.filter((s) => s.source_id === wanted.sourceId);
    if (matching.length === 1) watch(matching[0].uid, true);
    return;
  }
  if (state.streams.length > 0) watch(state.streams[0].uid, false);
}

function watch(uid, picked) {
  if (uid !== state.watching) {
    state.declaration = null;
    state.layout = null;
    state.streamState = { state: 'connecting', final: false, message: '' };
    state.pending = null;
    state.last = null;
    state.framesDrawn = 0;
    state.drawTimes = [];
    state.latencies = [];
    state.serverHolds = [];
    view.setLayout({ people: [], bones: [], camera: null });
  }
  state.watching = uid;
  state.userPicked = state.userPicked || picked;
  send({ op: 'watch', uid });
  renderStreams();
  renderDetails();
}

function setConnection(connection) {
  state.connection = connection;
  const badge = $('connection');
  badge.textContent = connection;
  badge.dataset.state = connection;
}

function renderStreams() {
  $('stream-type').textContent = state.streamType;
  const list = $('streams');
  list.replaceChildren(
    ...state.streams.map((s) => {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.dataset.uid = s.uid;
      button.className = s.uid === state.watching ? 'stream selected' : 'stream';
      // One line each, cut with an ellipsis; the whole text shows on hover.
      const line = (className, text) => {
        const span = document.createElement('span');
        span.className = className;
        span.textContent = text;
        span.title = text;
        return span;
      };
      button.append(
        line('stream-name', s.name),
        line('stream-about stream-source', `source ${s.source_id || '(none)'}`),
        line('stream-about stream-host', `host ${s.hostname}`),
        line('stream-about', `${s.channel_count} ch · ${s.nominal_srate ? `${s.nominal_srate} Hz` : 'irregular'} · uid ${s.uid}`),
      );
      button.addEventListener('click', () => watch(s.uid, true));
      item.append(button);
      return item;
    }),
  );
  $('no-streams').hidden = state.streams.length > 0;
}

function median(values) {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function fixed(value, digits, unit) {
  return value == null || !Number.isFinite(value) ? '—' : `${value.toFixed(digits)}${unit}`;
}

// The figures beside the picture, read by the browser test as well as by people.
function stats() {
  const s = state.last;
  const now = pageSeconds();
  const recent = state.drawTimes.filter((t) => t > now - 1);
  return {
    rate: s ? s.rate : null,
    received: s ? s.received : 0,
    lost: s ? s.lost : 0,
    latencyMs: median(state.latencies) == null ? null : median(state.latencies) * 1000,
    latencyUncertaintyMs: state.clockUncertainty == null ? null : state.clockUncertainty * 1000,
    serverHoldMs: median(state.serverHolds) == null ? null : median(state.serverHolds) * 1000,
    drawnPerSecond: recent.length,
  };
}

// Sets an identifier's text and its hover text, so a cut one can still be read whole.
function setText(id, text) {
  const element = $(id);
  element.textContent = text;
  element.title = text;
}

// A latency below zero cannot be right (the clock offset is off): it is not shown.
function latencyText(ms, digits = 0) {
  return ms == null || !Number.isFinite(ms) || ms < 0 ? '—' : `${ms.toFixed(digits)} ms`;
}

function renderDetails() {
  const details = $('details');
  const d = state.declaration;
  details.hidden = state.watching == null;
  const listed = state.streams.find((s) => s.uid === state.watching);
  setText('stream-name', d ? d.name : listed ? listed.name : '');
  const st = state.streamState;
  const badge = $('stream-state');
  badge.textContent = st ? st.state : '';
  badge.dataset.state = st ? st.state : '';
  $('stream-message').textContent = st && st.message ? st.message : '';
  setText('stat-source', d ? d.source_id || '(none)' : '—');
  setText('stat-host', d ? d.hostname : '—');
  setText('stat-uid', d ? d.uid : state.watching || '—');
  const cam = state.layout?.camera;
  $('stat-camera').textContent = cam
    ? `${cam.label || 'camera'} · ${fixed(cam.horizontalFov, 1, '°')} × ${fixed(cam.verticalFov, 1, '°')}`
    : '—';
  $('stat-nominal').textContent = d ? (d.nominal_srate ? `${d.nominal_srate} Hz` : 'irregular') : '—';
  const f = stats();
  $('stat-rate').textContent = fixed(f.rate, 1, ' Hz');
  $('stat-received').textContent = String(f.received);
  $('stat-lost').textContent = String(f.lost);
  // Until the clock estimate is ready, or when it gives a time before the push, "—".
  $('stat-latency').textContent =
    latencyText(f.latencyMs) === '—' || f.latencyUncertaintyMs == null
      ? '—'
      : `${latencyText(f.latencyMs)} ± ${latencyText(f.latencyUncertaintyMs)}`;
  $('stat-hold').textContent = latencyText(f.serverHoldMs);
  $('stat-drawn').textContent = `${f.drawnPerSecond} / s`;
  const people = state.last && state.layout ? readPeople(state.layout, state.last.values).filter((p) => p.present) : [];
  $('stat-people').textContent = people.length
    ? people.map((p) => `#${p.index}${p.trackingId != null ? ` (id ${p.trackingId})` : ''}`).join(', ')
    : 'none';
  const floor = view.snapshot().floor;
  $('stat-floor').textContent = `${fixed(floor.y, 2, ' m')} ${floor.fromFeet ? '(lowest foot, last 5 s)' : '(default)'}`;

  const overlay = $('overlay');
  let text = '';
  const sameSource = wanted.sourceId ? state.streams.filter((s) => s.source_id === wanted.sourceId) : [];
  if (view.error) text = view.error;
  else if (!state.watching && sameSource.length > 1) {
    text = `${sameSource.length} streams have source id ${wanted.sourceId}; pick one in the list (or open ?uid=…).`;
  } else if (!state.watching && wanted.sourceId) text = `No stream with source id ${wanted.sourceId} yet.`;
  else if (!state.watching) text = `No ${state.streamType} stream to show yet.`;
  else if (st && st.state === 'ended') text = st.final ? 'The stream ended.' : 'The stream ended; waiting for it to come back.';
  else if (state.layout && state.layout.people.length === 0) text = 'This stream describes no joints to draw.';
  overlay.textContent = text;
  overlay.hidden = text === '';
}

function frame() {
  const sample = state.pending;
  if (sample && state.layout) {
    state.pending = null;
    view.update(readPeople(state.layout, sample.values), pageSeconds());
  }
  view.render();
  if (sample && state.layout) {
    const drawnAt = pageSeconds();
    state.last = sample;
    state.framesDrawn += 1;
    state.drawTimes.push(drawnAt);
    while (state.drawTimes.length && state.drawTimes[0] < drawnAt - 1) state.drawTimes.shift();
    if (sample.local_timestamp != null) {
      state.serverHolds.push(sample.sent_at - sample.local_timestamp);
      if (state.serverHolds.length > LATENCY_SAMPLES) state.serverHolds.shift();
      if (state.clockOffset != null) {
        state.latencies.push(drawnAt + state.clockOffset - sample.local_timestamp);
        if (state.latencies.length > LATENCY_SAMPLES) state.latencies.shift();
      }
    }
    send({ op: 'ready' });
  }
  requestAnimationFrame(frame);
}

function renderLegend() {
  const swatch = (color, text) => {
    const item = document.createElement('li');
    const dot = document.createElement('span');
    dot.className = 'swatch';
    dot.style.background = color;
    item.append(dot, text);
    return item;
  };
  $('legend').replaceChildren(
    swatch(PERSON_COLORS[0], 'tracked: in the person’s colour, which stays theirs while their tracking id does, whichever block carries them'),
    swatch(STATE_COLORS.inferred, 'inferred'),
    swatch(STATE_COLORS.lost, 'lost: faint and unconnected, a guess, not a body part'),
  );
}

$('show-lost').addEventListener('change', (event) => view.setShowLost(event.target.checked));

// What the browser test reads: the drawn scene as the geometry holds it, and the figures shown.
window.navoViewer = {
  snapshot: () => ({
    connection: state.connection,
    watching: state.watching,
    stream: state.declaration ? { name: state.declaration.name, uid: state.declaration.uid } : null,
    streamState: state.streamState,
    framesDrawn: state.framesDrawn,
    lastSeq: state.last ? state.last.seq : null,
    stats: stats(),
    problems: state.layout ? state.layout.problems : [],
    ...view.snapshot(),
  }),
};

renderLegend();
renderStreams();
renderDetails();
setInterval(renderDetails, 500);
connect();
requestAnimationFrame(frame);
