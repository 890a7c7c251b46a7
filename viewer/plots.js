// The plots under the 3D view: any stream's channels as traces over time, a text stream's
// samples as event markers, and the selected joint's X, Y and Z. Every plot shares one time
// axis, the viewer's clock (the server's local clock, each stream's time correction applied
// by the server), and one window length.
//
// A plotted stream arrives as columns (the "series" message): for each time bucket the
// server was asked for (the window over the plot's width in pixels), each channel's
// smallest and largest value. A column is drawn as a stroke from its minimum to its maximum,
// so a spike shorter than a pixel still shows; what is lost is only the order of values
// within a pixel's time. The page keeps twice the window of columns and no more.

import uPlot from 'uplot';

const WINDOWS = [2, 5, 10, 30, 60];
const DEFAULT_WINDOW = 10;
// Channels shown when a stream is opened; the rest are a click away.
const FIRST_SHOWN = 8;
const SERIES_COLORS = ['#42a5f5', '#ffa726', '#66bb6a', '#ec407a', '#ab47bc', '#26c6da', '#d4e157', '#ff7043', '#8d6e63', '#bdbdbd'];
const AXIS = { stroke: '#8b93a1', grid: { stroke: '#2a2f37', width: 1 }, ticks: { stroke: '#2a2f37', width: 1 } };
const MIN_CHART_HEIGHT = 90;
// More channels than this shown at once are stacked in lanes rather than overlaid.
const STACK_ABOVE = 6;
const MAX_CHART_HEIGHT = 240;

// The description document arrives as nested {name, value, children} objects.
const childrenOf = (node, name) => (node?.children ?? []).filter((c) => c.name === name);
const valueOf = (node, name) => childrenOf(node, name)[0]?.value ?? '';

// Returns each channel's label, unit and type from a declaration: a channel without a label
// is ch<index>, and a label seen before gets .1, .2, ... (as `navo echo` labels them).
export function readChannels(declaration) {
  const described = childrenOf(childrenOf(declaration.desc, 'channels')[0], 'channel');
  const seen = new Map();
  const channels = [];
  for (let i = 0; i < declaration.channel_count; i += 1) {
    const node = described[i];
    let label = valueOf(node, 'label').trim() || `ch${i}`;
    const times = seen.get(label) ?? 0;
    seen.set(label, times + 1);
    if (times > 0) label = `${label}.${times}`;
    channels.push({ index: i, label, unit: valueOf(node, 'unit').trim(), type: valueOf(node, 'type').trim() });
  }
  return channels;
}

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text != null) {
    e.textContent = text;
    e.title = text;
  }
  return e;
}

// Draws the event markers of the text streams on a chart: a line each, and its text where
// there is room (text plots), or a faint line only (numeric plots).
function drawEvents(u, events, withText) {
  const ctx = u.ctx;
  const { left, top, width, height } = u.bbox;
  ctx.save();
  ctx.beginPath();
  ctx.rect(left, top, width, height);
  ctx.clip();
  ctx.font = `${Math.round(11 * devicePixelRatio)}px system-ui, sans-serif`;
  let lastTextEnd = -Infinity;
  for (const e of events) {
    const x = Math.round(u.valToPos(e.at, 'x', true));
    if (x < left || x > left + width) continue;
    ctx.strokeStyle = withText ? '#ffd54f' : 'rgba(255, 213, 79, 0.45)';
    ctx.lineWidth = devicePixelRatio;
    ctx.beginPath();
    ctx.moveTo(x, top);
    ctx.lineTo(x, top + height);
    ctx.stroke();
    if (withText && x > lastTextEnd) {
      ctx.fillStyle = '#ffe082';
      const text = e.text.length > 40 ? `${e.text.slice(0, 39)}…` : e.text;
      ctx.fillText(text, x + 3 * devicePixelRatio, top + 14 * devicePixelRatio);
      lastTextEnd = x + ctx.measureText(text).width + 8 * devicePixelRatio;
    }
  }
  ctx.restore();
}

// Draws the moment a recording shows as a line across the chart.
function drawCursor(u, at) {
  if (at == null) return;
  const x = Math.round(u.valToPos(at, 'x', true));
  const ctx = u.ctx;
  ctx.save();
  ctx.strokeStyle = 'rgba(255, 255, 255, 0.7)';
  ctx.lineWidth = devicePixelRatio;
  ctx.beginPath();
  ctx.moveTo(x, u.bbox.top);
  ctx.lineTo(x, u.bbox.top + u.bbox.height);
  ctx.stroke();
  ctx.restore();
}

// Returns ticks a round step apart, about one per 90 pixels, counted from origin (now, or a
// recording's start), so the labels read 0, -1, -2 s however the clock's own numbers fall.
function timeTicks(min, max, widthPx, origin) {
  if (!(max > min)) return [];
  const raw = (max - min) / Math.max(2, Math.floor(widthPx / 90));
  const power = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw) ?? 10 * power;
  const ticks = [];
  const o = origin ?? max;
  for (let k = Math.ceil((min - o) / step - 1e-9); o + k * step <= max + 1e-9; k += 1) ticks.push(o + k * step);
  return ticks;
}

// One chart and what it draws from.
class Chart {
  constructor(panel, card, series, { height, fixedY = null, text = false, lanes = null }) {
    this.panel = panel;
    this.text = text;
    this.lanes = lanes;  // stacked: one lane per series, labelled, top to bottom
    this.fixedY = lanes ? [0, lanes.length] : fixedY;
    this.frozenY = null;
    this.data = [[], ...series.map(() => [])];
    const self = this;
    this.plot = new uPlot(
      {
        width: panel.chartWidth(),
        height,
        legend: { show: false },
        cursor: { sync: { key: 'navo-plots' }, drag: { x: false, y: false } },
        scales: {
          x: { time: false },
          y: {
            range: (u, min, max) => {
              if (self.fixedY) return self.fixedY;
              if (!self.panel.autoscale && self.frozenY) return self.frozenY;
              if (min == null || max == null || !Number.isFinite(min)) return [0, 1];
              if (min === max) return [min - 1, max + 1];
              const pad = (max - min) * 0.05;
              return [min - pad, max + pad];
            },
          },
        },
        axes: [
          { ...AXIS, splits: (u, i, min, max) => timeTicks(min, max, u.bbox.width / devicePixelRatio, panel.clock.origin()), values: (u, ticks) => ticks.map((t) => panel.clock.format(t)) },
          lanes
            ? {
              ...AXIS,
              size: 86,
              // A label per lane, as many as fit without overlapping.
              splits: (u) => {
                const every = Math.max(1, Math.ceil((14 * lanes.length) / Math.max(1, u.bbox.height / devicePixelRatio)));
                return lanes.map((_, j) => lanes.length - j - 0.5).filter((_, j) => j % every === 0);
              },
              values: (u, ticks) => ticks.map((t) => lanes[Math.round(lanes.length - t - 0.5)] ?? ''),
              grid: { show: false },
            }
            : { ...AXIS, size: 56, show: !text },
        ],
        series: [{}, ...series.map((s) => ({ label: s.label, stroke: s.color, width: 1, points: { show: false }, spanGaps: false }))],
        hooks: {
          draw: [(u) => {
            drawEvents(u, panel.events(), text);
            drawCursor(u, panel.clock.cursor());
          }],
        },
      },
      this.data,
      card,
    );
  }

  // Holds the y range as it is, for when autoscale is switched off.
  freeze() {
    const y = this.plot.scales.y;
    this.frozenY = y.min != null ? [y.min, y.max] : null;
  }

  draw(xMin, xMax) {
    this.plot.batch(() => {
      this.plot.setData(this.data, false);
      this.plot.setScale('x', { min: xMin, max: xMax });
    });
  }

  resize(width, height) {
    this.plot.setSize({ width, height });
  }

  destroy() {
    this.plot.destroy();
  }
}

// A plotted stream: its columns or events, its channels and which are shown.
class StreamPlot {
  constructor(panel, uid, listed) {
    this.panel = panel;
    this.uid = uid;
    this.listed = listed;
    this.declaration = null;
    this.channels = [];
    this.shown = new Set();
    this.text = listed?.channel_format === 'string';
    this.columns = [];  // {start, bucket, min: [...], max: [...]}, by start
    this.eventList = [];  // {at, text}
    this.received = 0;
    this.lost = 0;
    this.state = { state: 'connecting', message: '' };
    this.chart = null;

    this.card = element('section', 'plot-card');
    this.card.dataset.uid = uid;
    const head = element('div', 'plot-head');
    this.title = element('span', 'plot-title', listed?.name ?? uid);
    this.badge = element('span', 'badge', 'connecting');
    this.figures = element('span', 'plot-figures quiet', '');
    this.picker = element('details', 'channel-picker');
    const close = element('button', 'plot-close', '×');
    close.type = 'button';
    close.title = 'stop plotting this stream';
    close.addEventListener('click', () => panel.close(uid));
    head.append(this.title, this.badge, this.figures, this.picker, close);
    this.body = element('div', 'plot-body');
    this.message = element('p', 'quiet plot-message', '');
    this.message.hidden = true;
    this.card.append(head, this.message, this.body);
  }

  // Shows just the channels asked for by showChannels, once the channels are known.
  applyWanted() {
    if (!this.wanted) return;
    this.shown = new Set(this.wanted.filter((i) => i != null && i < this.channels.length));
    this.wanted = null;
    this.buildPicker();
    this.rebuild();
  }

  onDeclaration(message) {
    this.declaration = message;
    this.text = message.channel_format === 'string';
    this.channels = readChannels(message);
    this.title.textContent = message.name;
    this.title.title = `${message.name} · ${message.type} · source ${message.source_id || '(none)'} · ${message.hostname}`;
    if (this.shown.size === 0) {
      for (const c of this.channels.slice(0, this.text ? 0 : FIRST_SHOWN)) this.shown.add(c.index);
    }
    this.buildPicker();
    this.rebuild();
    this.applyWanted();
  }

  onState(message) {
    this.state = message;
    this.badge.textContent = message.state;
    this.badge.dataset.state = message.state;
    this.message.textContent = message.message || '';
    this.message.title = message.message || '';
    this.message.hidden = !message.message;
  }

  buildPicker() {
    if (this.text) {
      this.picker.hidden = true;
      return;
    }
    const summary = element('summary', '', '');
    const list = element('div', 'channel-list');
    const boxes = [];
    const refresh = () => {
      summary.textContent = `channels ${this.shown.size} of ${this.channels.length}`;
      summary.title = summary.textContent;
    };
    for (const c of this.channels) {
      const label = element('label', 'channel');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = this.shown.has(c.index);
      box.dataset.channel = String(c.index);
      box.addEventListener('change', () => {
        if (box.checked) this.shown.add(c.index);
        else this.shown.delete(c.index);
        refresh();
        this.rebuild();
      });
      boxes.push(box);
      const text = `${c.label}${c.unit ? ` (${c.unit})` : ''}`;
      const span = element('span', '', text);
      span.title = `${text}${c.type ? ` · ${c.type}` : ''} · channel ${c.index}`;
      label.append(box, span);
      list.append(label);
    }
    const all = (checked) => () => {
      for (const b of boxes) b.checked = checked;
      this.shown = new Set(checked ? this.channels.map((c) => c.index) : []);
      refresh();
      this.rebuild();
    };
    const buttons = element('div', 'channel-buttons');
    for (const [text, checked] of [['all', true], ['none', false]]) {
      const b = element('button', `channels-${text}`, text);
      b.type = 'button';
      b.addEventListener('click', all(checked));
      buttons.append(b);
    }
    this.picker.replaceChildren(summary, buttons, list);
    refresh();
  }

  // Makes the chart again for the channels shown.
  rebuild() {
    this.chart?.destroy();
    this.chart = null;
    this.body.replaceChildren();
    const series = this.text
      ? [{ label: 'events', color: '#ffd54f' }]
      : [...this.shown].sort((a, b) => a - b).map((i, n) => {
        const c = this.channels[i];
        return { label: c.label, color: SERIES_COLORS[n % SERIES_COLORS.length], index: i };
      });
    this.series = series;
    // Many channels are stacked, each in a lane of its own scaled to its own range (as EEG
    // is read): overlaid they could not be told apart.
    this.stacked = !this.text && series.length > STACK_ABOVE;
    this.ranges = series.map(() => null);
    this.chart = new Chart(this.panel, this.body, series, {
      height: this.panel.chartHeight(this.text, this.stacked ? series.length : 0),
      text: this.text,
      fixedY: this.text ? [0, 1] : null,
      lanes: this.stacked ? series.map((x) => x.label) : null,
    });
    this.panel.layout();
  }

  // Takes a "series" message: columns merged by start (an open column comes again as it
  // fills, and once more when it closes), events appended.
  onSeries(message) {
    this.received = message.received;
    this.lost = message.lost;
    if (message.from != null) {
      // A stretch of a recording: it replaces what was there.
      this.columns = message.columns.map(([start, , min, max]) => ({ start, bucket: message.bucket, min, max }));
      this.eventList = message.events.map(([at, text]) => ({ at, text }));
      this.coverage = { from: message.from, to: message.to, bucket: message.bucket };
      this.asked = null;
      this.figures.textContent = `${this.received} in view`;
      this.figures.title = this.figures.textContent;
      return;
    }
    for (const [start, , min, max] of message.columns) {
      const last = this.columns[this.columns.length - 1];
      if (last && Math.abs(last.start - start) < 1e-9) {
        last.min = min;
        last.max = max;
      } else if (!last || start > last.start) {
        this.columns.push({ start, bucket: message.bucket, min, max });
      }
    }
    for (const [at, text] of message.events) this.eventList.push({ at, text });
    this.trim();
    this.figures.textContent = `${this.received} received${this.lost ? ` · ${this.lost} lost` : ''}`;
    this.figures.title = this.figures.textContent;
  }

  // A recording's plot asks for the stretch around the cursor (three windows, one pixel a
  // column) when what it has does not cover the window, or at another column length.
  askRange(xMin, xMax, bucket) {
    const c = this.coverage;
    const covered = c && c.from <= xMin && c.to >= xMax && Math.abs(c.bucket - bucket) / bucket < 0.05;
    const now = performance.now();
    if (covered || (this.asked && now - this.asked < 2000)) return;
    this.asked = now;
    const w = xMax - xMin;
    this.panel.send({ op: 'range', uid: this.uid, from: xMin - w, to: xMax + w, bucket });
  }

  // Keeps twice the window: enough to pause and look, never more.
  trim() {
    const newest = this.newestTime();
    if (newest == null) return;
    const keepFrom = newest - 2 * this.panel.windowSeconds;
    let drop = 0;
    while (drop < this.columns.length && this.columns[drop].start < keepFrom) drop += 1;
    if (drop) this.columns.splice(0, drop);
    drop = 0;
    while (drop < this.eventList.length && this.eventList[drop].at < keepFrom) drop += 1;
    if (drop) this.eventList.splice(0, drop);
  }

  newestTime() {
    const c = this.columns[this.columns.length - 1];
    const e = this.eventList[this.eventList.length - 1];
    const t = [c ? c.start : null, e ? e.at : null].filter((v) => v != null);
    return t.length ? Math.max(...t) : null;
  }

  // Fills the chart's arrays from the columns in [xMin, xMax] and draws: each column a
  // minimum and a maximum point half a bucket apart. The arrays are reused frame to frame.
  draw(xMin, xMax) {
    if (!this.chart) return;
    const data = this.chart.data;
    const xs = data[0];
    if (this.text) {
      xs.length = 2;
      xs[0] = xMin;
      xs[1] = xMax;
      data[1].length = 2;
      data[1][0] = null;
      data[1][1] = null;
    } else {
      let first = 0;
      while (first < this.columns.length && this.columns[first].start + this.columns[first].bucket < xMin) first += 1;
      let n = 0;
      for (let k = first; k < this.columns.length; k += 1) {
        const c = this.columns[k];
        if (c.start > xMax) break;
        xs[2 * n] = c.start;
        xs[2 * n + 1] = c.start + c.bucket / 2;
        this.series.forEach((s, j) => {
          const ys = data[j + 1];
          ys[2 * n] = c.min[s.index];
          ys[2 * n + 1] = c.max[s.index];
        });
        n += 1;
      }
      xs.length = 2 * n;
      for (let j = 1; j < data.length; j += 1) data[j].length = 2 * n;
      if (this.stacked) this.stack(data, n);
      this.drawnUntil = n ? xs[2 * n - 1] : null;
      this.drawnColumns = n;
      this.newestDrawn = n ? this.columns[first + n - 1] : null;
    }
    this.chart.draw(xMin, xMax);
  }

  // Maps each lane's values into its lane: the channel's range over the window (or the one
  // frozen when autoscale went off) fills nine tenths of it.
  stack(data, n) {
    const lanes = this.series.length;
    this.series.forEach((s, j) => {
      const ys = data[j + 1];
      let lo = Infinity;
      let hi = -Infinity;
      for (let k = 0; k < 2 * n; k += 1) {
        const v = ys[k];
        if (v == null) continue;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
      if (this.panel.autoscale || !this.ranges[j]) this.ranges[j] = lo <= hi ? [lo, hi] : null;
      const range = this.ranges[j];
      const base = lanes - j - 1 + 0.05;
      const span = range && range[1] > range[0] ? range[1] - range[0] : 1;
      const mid = range ? (range[1] > range[0] ? range[0] : range[0] - 0.5) : 0;
      for (let k = 0; k < 2 * n; k += 1) {
        const v = ys[k];
        ys[k] = v == null ? null : Math.min(lanes, Math.max(0, base + (0.9 * (v - mid)) / span));
      }
    });
  }

  snapshot() {
    return {
      uid: this.uid,
      stacked: this.stacked,
      name: this.declaration?.name ?? this.listed?.name ?? null,
      text: this.text,
      state: this.state.state,
      message: this.state.message ?? '',
      channels: this.channels.map((c) => c.label),
      shown: [...this.shown].sort((a, b) => a - b),
      received: this.received,
      lost: this.lost,
      columns: this.columns.length,
      events: this.eventList.length,
      drawnColumns: this.drawnColumns ?? 0,
      // The newest column drawn: its start and its values (min, max per channel).
      newestDrawn: this.newestDrawn ? { start: this.newestDrawn.start, min: this.newestDrawn.min, max: this.newestDrawn.max } : null,
    };
  }

  destroy() {
    this.chart?.destroy();
    this.card.remove();
  }
}

// The selected joint's X, Y and Z over time, from the samples the 3D view drew.
class JointPlot {
  constructor(panel) {
    this.panel = panel;
    this.times = [];
    this.values = [[], [], []];
    this.card = element('section', 'plot-card joint-card');
    const head = element('div', 'plot-head');
    this.title = element('span', 'plot-title', 'joint');
    this.swatch = element('span', 'swatch');
    const legend = element('span', 'plot-figures');
    ['X', 'Y', 'Z'].forEach((axis, i) => {
      const key = element('span', 'axis-key', axis);
      key.style.color = SERIES_COLORS[i];
      legend.append(key);
    });
    const close = element('button', 'plot-close', '×');
    close.type = 'button';
    close.title = 'stop plotting this joint';
    close.addEventListener('click', () => panel.clearJoint());
    head.append(this.swatch, this.title, legend, close);
    this.body = element('div', 'plot-body');
    this.card.append(head, this.body);
    this.chart = new Chart(panel, this.body, ['X', 'Y', 'Z'].map((label, i) => ({ label, color: SERIES_COLORS[i] })), {
      height: panel.chartHeight(false),
    });
    this.key = null;
  }

  // Starts over for another joint.
  follow(selection) {
    const key = `${selection.trackingId ?? selection.person}/${selection.label}`;
    if (key !== this.key) {
      this.key = key;
      this.times.length = 0;
      for (const v of this.values) v.length = 0;
    }
    const text = `${selection.label} · ${selection.trackingId != null ? `id ${selection.trackingId}` : `person ${selection.person}`} (m)`;
    this.title.textContent = text;
    this.title.title = text;
    this.swatch.style.background = selection.color;
  }

  add(at, position) {
    // A time that does not move on (a restarted producer's clock) starts the plot over.
    if (this.times.length && at <= this.times[this.times.length - 1]) {
      this.times.length = 0;
      for (const v of this.values) v.length = 0;
    }
    this.times.push(at);
    for (let a = 0; a < 3; a += 1) this.values[a].push(position ? position[a] : null);
    const keepFrom = at - 2 * this.panel.windowSeconds;
    let drop = 0;
    while (drop < this.times.length && this.times[drop] < keepFrom) drop += 1;
    if (drop) {
      this.times.splice(0, drop);
      for (const v of this.values) v.splice(0, drop);
    }
  }

  draw(xMin, xMax) {
    const data = this.chart.data;
    data[0] = this.times;
    for (let a = 0; a < 3; a += 1) data[a + 1] = this.values[a];
    this.chart.draw(xMin, xMax);
  }

  destroy() {
    this.chart.destroy();
    this.card.remove();
  }
}

export class PlotPanel {
  // container: where the plots go; send(message) reaches the server; clock: {now(), format(t)}
  // gives the time at the right edge (null: not known yet) and a tick's text.
  constructor(container, { send, clock, onChange }) {
    this.container = container;
    this.send = send;
    this.clock = clock;
    this.onChange = onChange ?? (() => {});
    this.windowSeconds = DEFAULT_WINDOW;
    this.autoscale = true;
    this.streams = new Map();
    this.joint = null;
    this.framesDrawn = 0;
    this.bucketSent = new Map();

    this.toolbar = element('div', 'plot-toolbar');
    const windowLabel = element('label', 'plot-window');
    windowLabel.append('window ');
    this.windowSelect = document.createElement('select');
    this.windowSelect.id = 'plot-window';
    for (const w of WINDOWS) {
      const o = document.createElement('option');
      o.value = String(w);
      o.textContent = `${w} s`;
      o.selected = w === DEFAULT_WINDOW;
      this.windowSelect.append(o);
    }
    this.windowSelect.addEventListener('change', () => this.setWindow(Number(this.windowSelect.value)));
    windowLabel.append(this.windowSelect);
    const autoLabel = element('label', 'plot-autoscale');
    this.autoBox = document.createElement('input');
    this.autoBox.type = 'checkbox';
    this.autoBox.id = 'plot-autoscale';
    this.autoBox.checked = true;
    this.autoBox.addEventListener('change', () => this.setAutoscale(this.autoBox.checked));
    autoLabel.append(this.autoBox, ' autoscale');
    this.toolbar.append(windowLabel, autoLabel);
    this.cards = element('div', 'plot-cards');
    container.append(this.toolbar, this.cards);
    new ResizeObserver(() => this.layout()).observe(container);
    this.layout();
  }

  isOpen(uid) {
    return this.streams.has(uid);
  }

  // Plots come from a recording from now on (columns asked for by time, not followed).
  setRecorded(recorded) {
    this.recorded = recorded;
  }

  // Opens a stream's plot showing these channels (besides any shown already).
  showChannels(uid, listed, channels) {
    this.open(uid, listed);
    const plot = this.streams.get(uid);
    plot.wanted = channels;
    if (plot.channels.length) plot.applyWanted();
  }

  // Returns the column length to ask the server for: one pixel of the plot's width.
  bucket() {
    return this.windowSeconds / Math.max(100, this.chartWidth());
  }

  open(uid, listed) {
    if (this.streams.has(uid)) return;
    const plot = new StreamPlot(this, uid, listed);
    this.streams.set(uid, plot);
    this.cards.append(plot.card);
    plot.rebuild();
    this.requestColumns(uid, true);
    this.onChange();
  }

  close(uid) {
    const plot = this.streams.get(uid);
    if (!plot) return;
    plot.destroy();
    this.streams.delete(uid);
    this.bucketSent.delete(uid);
    this.send({ op: 'unplot', uid });
    this.layout();
    this.onChange();
  }

  // Asks for columns one pixel wide; again only when that width changed.
  requestColumns(uid, force = false) {
    const bucket = this.bucket();
    if (this.recorded) {
      // A recording's plot gets its declaration from "plot", its columns from "range".
      if (force || !this.bucketSent.has(uid)) this.send({ op: 'plot', uid, bucket });
      this.bucketSent.set(uid, bucket);
      return;
    }
    const sent = this.bucketSent.get(uid);
    if (!force && sent && Math.abs(sent - bucket) / sent < 0.05) return;
    this.bucketSent.set(uid, bucket);
    this.send({ op: 'plot', uid, bucket });
  }

  // After a reconnect the server knows none of the plots: ask again.
  resend() {
    for (const uid of this.streams.keys()) this.requestColumns(uid, true);
  }

  setWindow(seconds) {
    this.windowSeconds = seconds;
    this.windowSelect.value = String(seconds);
    for (const uid of this.streams.keys()) this.requestColumns(uid);
  }

  setAutoscale(on) {
    this.autoscale = on;
    if (!on) for (const chart of this.charts()) chart.freeze();
  }

  charts() {
    return [...[...this.streams.values()].map((p) => p.chart), this.joint?.chart].filter(Boolean);
  }

  // Returns the events of every plotted text stream, by time.
  events() {
    const all = [];
    for (const p of this.streams.values()) if (p.text) all.push(...p.eventList);
    return all.sort((a, b) => a.at - b.at);
  }

  showJoint(selection) {
    if (!selection) {
      this.clearJoint();
      return;
    }
    if (!this.joint) {
      this.joint = new JointPlot(this);
      this.cards.prepend(this.joint.card);
      this.layout();
      this.onChange();
    }
    this.joint.follow(selection);
  }

  clearJoint() {
    if (!this.joint) return;
    this.joint.destroy();
    this.joint = null;
    this.layout();
    this.onChange();
  }

  // Takes one drawn sample of the watched stream for the joint plot.
  addJointSample(at, selection) {
    if (!this.joint || at == null) return;
    if (selection) this.joint.follow(selection);
    this.joint.add(at, selection ? selection.position : null);
  }

  handle(message) {
    const plot = this.streams.get(message.uid);
    if (!plot) return false;
    if (message.kind === 'declaration') plot.onDeclaration(message);
    else if (message.kind === 'state') plot.onState(message);
    else if (message.kind === 'series') plot.onSeries(message);
    else return false;
    return true;
  }

  count() {
    return this.streams.size + (this.joint ? 1 : 0);
  }

  chartWidth() {
    return Math.max(200, this.container.clientWidth - 24);
  }

  chartHeight(text, lanes = 0) {
    if (text) return 70;
    if (lanes) return Math.max(MIN_CHART_HEIGHT, Math.min(MAX_CHART_HEIGHT * 2, lanes * 22, this.container.clientHeight - 60));
    const charts = Math.max(1, [...this.streams.values()].filter((p) => !p.text).length + (this.joint ? 1 : 0));
    const texts = [...this.streams.values()].filter((p) => p.text).length;
    const room = this.container.clientHeight - 40 - texts * 100 - charts * 34;
    return Math.max(MIN_CHART_HEIGHT, Math.min(MAX_CHART_HEIGHT, Math.floor(room / charts)));
  }

  layout() {
    const width = this.chartWidth();
    for (const p of this.streams.values()) p.chart?.resize(width, this.chartHeight(p.text, p.stacked ? p.series.length : 0));
    this.joint?.chart.resize(width, this.chartHeight(false));
    for (const uid of this.streams.keys()) this.requestColumns(uid);
  }

  // Draws every plot over [now - window, now].
  draw() {
    if (this.count() === 0) return;
    const span = this.clock.span(this.windowSeconds);
    if (!span) return;
    const [xMin, xMax] = span;
    for (const p of this.streams.values()) {
      if (this.recorded) p.askRange(xMin, xMax, this.bucket());
      p.draw(xMin, xMax);
    }
    this.joint?.draw(xMin, xMax);
    this.framesDrawn += 1;
    this.lastDrawnAt = xMax;
  }

  snapshot() {
    return {
      windowSeconds: this.windowSeconds,
      autoscale: this.autoscale,
      framesDrawn: this.framesDrawn,
      lastDrawnAt: this.lastDrawnAt ?? null,
      streams: [...this.streams.values()].map((p) => p.snapshot()),
      joint: this.joint ? { title: this.joint.title.textContent, samples: this.joint.times.length } : null,
    };
  }
}
