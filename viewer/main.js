// The page: talks to `navo view` over a WebSocket (docs/viewer-protocol.md), lists the
// streams it offers, draws the people of the one watched in 3D and plots the streams picked.
//
// Flow: after "watch" the server sends one sample; the page draws it and answers "ready",
// which earns the next. A hidden tab or a paused view draws nothing, so it asks for nothing.
// Plotted streams come as columns, as fast as the server fills them ("plot").
//
// Latency: sample time stamps are the producer's clock at push; the server maps them onto
// its own clock (local_timestamp). Pings give the offset from this page's clock to the
// server's, so once a sample has been drawn, "push to screen" is the server-clock time of
// the draw less the sample's server-clock time stamp. The offset is good to half the
// round trip of the ping it came from, which the page shows as the latency's uncertainty.

import { readLayout, readPeople } from './layout.js';
import { PlotPanel } from './plots.js';
import { SkeletonScene, PERSON_COLORS, PRESETS, STATE_COLORS } from './skeleton_scene.js';

const PING_EVERY_MS = 2000;
const FIRST_PINGS = 5;       // sent 200 ms apart on connecting, for a good offset early
const CLOCK_PROBES = 8;
const RECONNECT_MS = 1500;
const LATENCY_SAMPLES = 30;

const $ = (id) => document.getElementById(id);

const view = new SkeletonScene($('view'));

// The time at the plots' right edge: the server's clock now, once the pings have given the
// offset; frozen while paused.
// A recording's plots are centred on the cursor instead, on the recording's clock.
const plotClock = {
  pausedAt: null,
  now() {
    if (state.recording) return state.cursor;
    if (this.pausedAt != null) return this.pausedAt;
    return state.clockOffset == null ? null : pageSeconds() + state.clockOffset;
  },
  span(windowSeconds) {
    const now = this.now();
    if (now == null) return null;
    return state.recording ? [now - windowSeconds / 2, now + windowSeconds / 2] : [now - windowSeconds, now];
  },
  cursor() {
    return state.recording ? state.cursor : null;
  },
  origin() {
    return state.recording ? state.recording.start : this.now();
  },
  format(t) {
    if (state.recording) return `${(t - state.recording.start).toFixed(1)} s`;
    const now = this.now();
    if (now == null) return '';
    const d = t - now;
    return Math.abs(d) < 1e-6 ? '0 s' : `${d.toFixed(Math.abs(d) < 10 ? 1 : 0)} s`;
  },
};
const plots = new PlotPanel($('plots'), { send: (m) => send(m), clock: plotClock, onChange: () => layoutPlots() });
view.onPick = (selection) => {
  if (state.recording) {
    // A recording's joint is plotted from the file: the three channels of that joint.
    const joint = selection && state.layout?.people[selection.person]?.joints.find((j) => j.label === selection.label);
    const listed = state.streams.find((x) => x.uid === state.watching);
    if (joint && listed) plots.showChannels(listed.uid, listed, [joint.x, joint.y, joint.z]);
  } else {
    plots.showJoint(selection);
  }
  renderJoint();
};

// A page opened as ...?uid=U or ...?source_id=S watches that stream rather than the first.
const query = new URLSearchParams(window.location.search);
const wanted = { uid: query.get('uid') || null, sourceId: query.get('source_id') || null };

const state = {
  connection: 'connecting',
  streamType: '',
  paused: false,
  recording: null,     // the "recording" message when the page shows one
  cursor: null,        // the moment shown, recorder's clock
  playing: false,
  seekSent: null,      // {t, at}: the seek waiting for its sample
  seekedTo: null,      // the time of the last sample asked for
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
    state.seekedTo = null;
    state.seekSent = null;
    plots.resend();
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
  // A plotted stream's declaration, state and columns are the plots' (the watched stream
  // may be plotted too: then both take them).
  const forPlots = message.uid != null && plots.handle(message);
  if (forPlots && message.uid !== state.watching) return;
  switch (message.kind) {
    case 'hello':
      state.streamType = message.stream_type || '';
      renderStreams();
      break;
    case 'recording':
      startRecording(message);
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
      state.seekSent = null;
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
  // The first stream with people to draw; a list of other streams waits for a pick.
  const first = state.streams.find(isSkeletonStream);
  if (first) watch(first.uid, false);
}

// Returns whether a listed stream is one for the 3D view (the rest are plotted).
function isSkeletonStream(s) {
  if (s.channel_format === 'string') return false;
  return s.type === 'Mocap' || (state.streamType !== '' && s.type === state.streamType);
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
    plots.clearJoint();
  }
  state.watching = uid;
  state.seekedTo = null;
  state.seekSent = null;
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
  $('stream-type').textContent = state.streamType || 'All';
  const list = $('streams');
  list.replaceChildren(
    ...state.streams.map((s) => {
      const item = document.createElement('li');
      item.className = 'stream-item';
      const button = document.createElement('button');
      button.type = 'button';
      button.dataset.uid = s.uid;
      button.className = s.uid === state.watching ? 'stream selected' : 'stream';
      button.title = isSkeletonStream(s) ? 'draw its people in 3D' : 'plot its channels';
      // One line each, cut with an ellipsis; the whole text shows on hover.
      const line = (className, text) => {
        const span = document.createElement('span');
        span.className = className;
        span.textContent = text;
        span.title = text;
        return span;
      };
      const head = document.createElement('span');
      head.className = 'stream-head';
      head.append(line('stream-name', s.name));
      if (s.private) head.append(line('badge private', 'private'));
      button.append(
        head,
        line('stream-about stream-source', `source ${s.source_id || '(none)'}`),
        line('stream-about stream-host', `host ${s.hostname}`),
        line('stream-about', `${s.type || 'no type'} · ${s.channel_count} ch ${s.channel_format} · ${s.nominal_srate ? `${s.nominal_srate} Hz` : 'irregular'} · uid ${s.uid}`),
      );
      button.addEventListener('click', () => {
        if (isSkeletonStream(s)) watch(s.uid, true);
        else togglePlot(s, !plots.isOpen(s.uid));
      });
      const toggle = document.createElement('label');
      toggle.className = 'plot-toggle';
      toggle.title = 'plot this stream\'s channels over time';
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.dataset.uid = s.uid;
      box.checked = plots.isOpen(s.uid);
      box.addEventListener('change', () => togglePlot(s, box.checked));
      toggle.append(box, 'plot');
      item.append(button, toggle);
      return item;
    }),
  );
  $('no-streams').hidden = state.streams.length > 0;
}

function togglePlot(listed, on) {
  if (on) plots.open(listed.uid, listed);
  else plots.close(listed.uid);
  renderStreams();
}

// The plots take the lower part of the main column while any is open.
function layoutPlots() {
  $('plots').hidden = plots.count() === 0;
  $('main').classList.toggle('with-plots', plots.count() > 0);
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
  $('stream-message').title = st && st.message ? st.message : '';
  const recorded = d ? (d.desc?.children ?? []).find((c) => c.name === 'recording') : null;
  const recordedBadge = $('stream-recorded');
  recordedBadge.hidden = !recorded;
  if (recorded) {
    const field = (name) => (recorded.children ?? []).find((c) => c.name === name)?.value ?? '';
    recordedBadge.title = `played from a recording: ${field('file') || 'a file'}, recorded ${field('started_utc') || 'at an unknown time'} on ${field('recorded_host') || 'an unknown host'}`;
  }
  const isPrivate = d ? d.private : listed ? listed.private : false;
  $('stream-private').hidden = !isPrivate;
  $('stream-private').title = 'private: its traffic is encrypted and only listed consumers are let in';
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
  renderPeople();
  renderJoint();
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
  else if (st && st.state === 'refused') text = st.message;
  else if (st && st.state === 'ended') text = st.final ? 'The stream ended.' : 'The stream ended; waiting for it to come back.';
  else if (state.layout && state.layout.people.length === 0) text = 'This stream describes no joints to draw.';
  overlay.textContent = text;
  overlay.hidden = text === '';
}

// Each person drawn: their colour, their tracking id, and how many joints are tracked,
// inferred and lost. People are told apart by tracking id, never by block.
function renderPeople() {
  const drawn = view.snapshot().people.filter((p) => p.visible);
  const counts = (p) => {
    const c = { tracked: 0, inferred: 0, lost: 0 };
    const person = state.last && state.layout ? readPeople(state.layout, state.last.values)[p.index] : null;
    for (const j of person?.joints ?? []) c[j.state] += 1;
    return c;
  };
  $('people').replaceChildren(
    ...drawn.map((p) => {
      const item = document.createElement('li');
      item.className = 'person';
      item.dataset.trackingId = p.trackingId == null ? '' : String(p.trackingId);
      const dot = document.createElement('span');
      dot.className = 'swatch';
      dot.style.background = p.color;
      const id = document.createElement('span');
      id.className = 'person-id';
      id.textContent = p.trackingId != null ? `id ${p.trackingId}` : 'no id';
      id.title = id.textContent;
      const c = counts(p);
      const about = document.createElement('span');
      about.className = 'person-about';
      about.textContent = `${c.tracked} tracked · ${c.inferred} inferred · ${c.lost} lost`;
      about.title = about.textContent;
      item.append(dot, id, about);
      return item;
    }),
  );
  $('no-people').hidden = drawn.length > 0;
}

function renderJoint() {
  const s = view.selection();
  $('joint').hidden = s == null;
  if (!s) return;
  const who = s.trackingId != null ? `id ${s.trackingId}` : `person ${s.person}`;
  setText('joint-name', `${s.label} · ${who} · ${s.state}`);
  ['x', 'y', 'z'].forEach((axis, i) => {
    $(`joint-${axis}`).textContent = s.position ? `${s.position[i].toFixed(3)} m` : '—';
  });
  $('joint-confidence').textContent = s.confidence == null ? '—' : `${s.confidence}`;
}

// A recording: its streams on its own clock, the timeline under the plots, the cursor at
// the start.
function startRecording(message) {
  const first = state.recording == null;
  state.recording = message;
  plots.setRecorded(true);
  $('timeline').hidden = false;
  $('recording').hidden = false;
  $('view-tools').querySelector('#pause').hidden = true;
  setText('recording-file', message.file);
  const span = message.end - message.start;
  setText('recording-about', `recorded ${message.started_utc || 'at an unknown time'} on ${message.host || 'an unknown host'} · ${span.toFixed(1)} s · ${message.events.length} event${message.events.length === 1 ? '' : 's'}`);
  if (first) setCursor(message.start);
  drawTimelineEvents();
}

const EVENT_COLORS = { found: '#66bb6a', lost: '#ef5350', ended: '#ef5350', recovered: '#42a5f5', samples_lost: '#ffa726' };

function drawTimelineEvents() {
  const canvas = $('timeline-events');
  const r = state.recording;
  if (!r) return;
  const width = canvas.clientWidth;
  canvas.width = Math.max(1, Math.round(width * devicePixelRatio));
  canvas.height = Math.round(10 * devicePixelRatio);
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  const span = r.end - r.start || 1;
  // The range input's thumb keeps about 8 px from each end: the marks use the same track.
  const inset = 8 * devicePixelRatio;
  for (const e of r.events) {
    const x = inset + ((e.at - r.start) / span) * (canvas.width - 2 * inset);
    g.fillStyle = EVENT_COLORS[e.kind] ?? '#bdbdbd';
    g.fillRect(Math.round(x) - devicePixelRatio, 0, 2 * devicePixelRatio, canvas.height);
  }
}

function setCursor(t) {
  const r = state.recording;
  state.cursor = Math.min(r.end, Math.max(r.start, t));
  const span = r.end - r.start;
  $('scrub').value = String(span > 0 ? Math.round(((state.cursor - r.start) / span) * 1e6) : 0);
  $('time-readout').textContent = `${(state.cursor - r.start).toFixed(3)} s / ${span.toFixed(1)} s`;
}

function setPlaying(playing) {
  state.playing = playing;
  if (playing && state.cursor >= state.recording.end) setCursor(state.recording.start);
  state.playedAt = pageSeconds();
  $('play').textContent = playing ? 'pause' : 'play';
}

// Moves the cursor while playing, and asks for the watched stream's sample at the cursor
// whenever it moved (one seek at a time: a fast scrub gets the newest moment).
function advanceRecording() {
  const now = pageSeconds();
  if (state.playing) {
    setCursor(state.cursor + (now - state.playedAt) * Number($('speed').value));
    state.playedAt = now;
    if (state.cursor >= state.recording.end) setPlaying(false);
  }
  const waiting = state.seekSent && now - state.seekSent.at < 1;
  if (state.watching && !waiting && state.cursor !== state.seekedTo) {
    state.seekedTo = state.cursor;
    state.seekSent = { t: state.cursor, at: now };
    send({ op: 'seek', uid: state.watching, t: state.cursor });
  }
}

$('play').addEventListener('click', () => setPlaying(!state.playing));
$('scrub').addEventListener('input', () => {
  const r = state.recording;
  setCursor(r.start + (Number($('scrub').value) / 1e6) * (r.end - r.start));
});
new ResizeObserver(() => drawTimelineEvents()).observe($('timeline'));

function setPaused(paused) {
  if (state.recording) {
    setPlaying(!state.playing);
    return;
  }
  state.paused = paused;
  $('pause').textContent = paused ? 'resume' : 'pause';
  $('pause').title = paused ? 'draw the newest samples again (space)' : 'stop drawing new samples (space)';
  $('paused').hidden = !paused;
  plotClock.pausedAt = paused ? plotClock.now() : null;
  // Resuming asks for the newest sample; the server kept only that one.
  if (!paused && state.watching) send({ op: 'ready' });
}

function frame() {
  if (state.paused) {
    view.render();
    requestAnimationFrame(frame);
    return;
  }
  const sample = state.pending;
  if (sample && state.layout) {
    state.pending = null;
    view.update(readPeople(state.layout, sample.values), pageSeconds());
    plots.addJointSample(sample.local_timestamp, view.selection());
  }
  view.render();
  plots.draw();
  if (sample && state.layout) {
    const drawnAt = pageSeconds();
    state.last = sample;
    state.framesDrawn += 1;
    state.drawTimes.push(drawnAt);
    while (state.drawTimes.length && state.drawTimes[0] < drawnAt - 1) state.drawTimes.shift();
    if (sample.local_timestamp != null && !state.recording) {
      state.serverHolds.push(sample.sent_at - sample.local_timestamp);
      if (state.serverHolds.length > LATENCY_SAMPLES) state.serverHolds.shift();
      if (state.clockOffset != null) {
        state.latencies.push(drawnAt + state.clockOffset - sample.local_timestamp);
        if (state.latencies.length > LATENCY_SAMPLES) state.latencies.shift();
      }
    }
    if (!state.recording) send({ op: 'ready' });
  }
  if (state.recording) advanceRecording();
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
$('pause').addEventListener('click', () => setPaused(!state.paused));
$('joint-clear').addEventListener('click', () => view.select(null));
window.addEventListener('keydown', (event) => {
  if (event.key !== ' ' || event.target.closest('input, select, button, summary')) return;
  event.preventDefault();
  setPaused(!state.paused);
});

function renderPresets() {
  const buttons = Object.entries({ ...PRESETS, reset: { label: 'reset', title: 'back to the sensor\'s view, following the people' } })
    .map(([key, preset]) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.dataset.preset = key;
      b.textContent = preset.label;
      b.title = preset.title;
      b.addEventListener('click', () => {
        view.setPreset(key === 'reset' ? 'camera' : key);
        renderPresetState();
      });
      return b;
    });
  $('presets').replaceChildren(...buttons);
  renderPresetState();
}

function renderPresetState() {
  for (const b of $('presets').querySelectorAll('button')) {
    b.classList.toggle('selected', b.dataset.preset === view.preset);
  }
}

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
    paused: state.paused,
    recording: state.recording ? { start: state.recording.start, end: state.recording.end, events: state.recording.events.length } : null,
    cursor: state.cursor,
    playing: state.playing,
    lastSample: state.last ? { uid: state.last.uid, timestamp: state.last.timestamp, local_timestamp: state.last.local_timestamp, values: state.last.values } : null,
    serverNow: state.clockOffset == null ? null : pageSeconds() + state.clockOffset,
    plots: plots.snapshot(),
    ...view.snapshot(),
  }),
  // Puts a recording's cursor at t (recorder's clock), as the scrubber does.
  seek: (t) => {
    setCursor(t);
    return state.cursor;
  },
  // Picks the joint drawn at a point of the stream's space, as a click on it does.
  pick: (position) => {
    const p = view.project(position);
    view.pickAt(p.x, p.y);
    return view.selection();
  },
};

renderLegend();
renderPresets();
layoutPlots();
renderStreams();
renderDetails();
setInterval(renderDetails, 500);
connect();
requestAnimationFrame(frame);
