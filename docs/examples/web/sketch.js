// The people of a Mocap stream, from the front (x across, y up), from the WebSocket that
// `navo view` serves: watch a stream, read its layout from the declaration, draw each sample,
// ask for the next. window.sketch holds what was drawn last, for a test to read.

const BONES = [
  ['HipCenter', 'Spine'], ['Spine', 'ShoulderCenter'], ['ShoulderCenter', 'Head'],
  ['ShoulderCenter', 'ShoulderLeft'], ['ShoulderLeft', 'ElbowLeft'], ['ElbowLeft', 'WristLeft'],
  ['WristLeft', 'HandLeft'], ['ShoulderCenter', 'ShoulderRight'], ['ShoulderRight', 'ElbowRight'],
  ['ElbowRight', 'WristRight'], ['WristRight', 'HandRight'], ['HipCenter', 'HipLeft'],
  ['HipLeft', 'KneeLeft'], ['KneeLeft', 'AnkleLeft'], ['AnkleLeft', 'FootLeft'],
  ['HipCenter', 'HipRight'], ['HipRight', 'KneeRight'], ['KneeRight', 'AnkleRight'],
  ['AnkleRight', 'FootRight'],
];
const METERS = {
  '': 1, m: 1, meter: 1, meters: 1, metre: 1, metres: 1, cm: 0.01, centimeter: 0.01, centimeters: 0.01,
  centimetre: 0.01, centimetres: 0.01, mm: 0.001, millimeter: 0.001, millimeters: 0.001, millimetre: 0.001, millimetres: 0.001,
};
const AXIS = { PositionX: 0, PositionY: 1, PositionZ: 2, Confidence: 3 };
const PALETTE = ['#42a5f5', '#66bb6a', '#ef5350', '#ab47bc', '#ffca28', '#26c6da'];

const canvas = document.getElementById('sketch');
const status = document.getElementById('status');
const wantedUid = new URLSearchParams(location.search).get('uid');
const sketch = { watching: null, layout: null, people: [], samples: 0 };
window.sketch = sketch;
const colours = new Map(); // tracking id -> colour, kept while the id lasts

const child = (node, name) => (node?.children ?? []).find((c) => c.name === name);
const children = (node, name) => (node?.children ?? []).filter((c) => c.name === name);
const text = (node, name) => child(node, name)?.value ?? '';

// Blocks of channels, one per person: a joint or tracking id seen again starts the next.
function readLayout(declaration) {
  const blocks = [];
  let block = null;
  children(child(declaration.desc, 'channels'), 'channel').forEach((channel, index) => {
    const type = text(channel, 'type');
    const marker = text(channel, 'marker');
    if (type in AXIS && marker) {
      if (!block || block.joints[marker]?.[AXIS[type]] != null) blocks.push((block = { joints: {}, id: null, channels: [] }));
      const joint = (block.joints[marker] ??= [null, null, null, null, 1]);
      joint[AXIS[type]] = index;
      if (type !== 'Confidence') joint[4] = METERS[text(channel, 'unit').toLowerCase()] ?? 1;
    } else if (type === 'TrackingId') {
      if (!block || block.id != null) blocks.push((block = { joints: {}, id: null, channels: [] }));
      block.id = index;
    } else {
      return;
    }
    block.channels.push(index);
  });
  return blocks;
}

// Each person of a sample (a block not all zeros), joints in meters.
function readPeople(blocks, values) {
  return blocks
    .map((b, index) => ({ b, index }))
    .filter(({ b }) => b.channels.some((i) => values[i] !== 0))
    .map(({ b, index }) => {
      const joints = {};
      for (const [label, [x, y, z, c, scale]] of Object.entries(b.joints)) {
        joints[label] = { position: [values[x] * scale, values[y] * scale, values[z] * scale], confidence: c == null ? 1 : values[c] };
      }
      return { block: index, trackingId: b.id == null ? index : values[b.id], joints };
    });
}

function colourOf(id) {
  if (!colours.has(id)) {
    const used = new Set(colours.values());
    colours.set(id, PALETTE.find((c) => !used.has(c)) ?? PALETTE[colours.size % PALETTE.length]);
  }
  return colours.get(id);
}

function draw(people) {
  const ratio = window.devicePixelRatio || 1;
  canvas.width = canvas.clientWidth * ratio;
  canvas.height = canvas.clientHeight * ratio;
  const g = canvas.getContext('2d');
  g.fillStyle = '#111418';
  g.fillRect(0, 0, canvas.width, canvas.height);
  // 3 m across and 2.4 m up fit the canvas, the camera's axis in the middle.
  const scale = Math.min(canvas.width / 3, canvas.height / 2.4);
  const at = ([x, y]) => [canvas.width / 2 + x * scale, canvas.height / 2 - y * scale];
  for (const id of [...colours.keys()]) if (!people.some((p) => p.trackingId === id)) colours.delete(id);
  for (const person of people) {
    const colour = colourOf(person.trackingId);
    person.colour = colour;
    g.strokeStyle = colour;
    g.fillStyle = colour;
    g.lineWidth = 3 * ratio;
    for (const [a, b] of BONES) {
      const ja = person.joints[a];
      const jb = person.joints[b];
      if (!ja || !jb || ja.confidence === 0 || jb.confidence === 0) continue; // lost: not a body part
      g.beginPath();
      g.moveTo(...at(ja.position));
      g.lineTo(...at(jb.position));
      g.stroke();
    }
    for (const joint of Object.values(person.joints)) {
      if (joint.confidence === 0) continue;
      const [px, py] = at(joint.position);
      g.beginPath();
      g.arc(px, py, (joint.confidence < 1 ? 3 : 5) * ratio, 0, 2 * Math.PI);
      g.fill();
    }
  }
}

function connect() {
  const url = new URL('ws', location.href);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  const socket = new WebSocket(url);
  const send = (message) => socket.send(JSON.stringify(message));
  socket.onmessage = (event) => {
    const m = JSON.parse(event.data);
    if (m.kind === 'streams') {
      const pick = m.streams.find((s) => (wantedUid ? s.uid === wantedUid : s.type === 'Mocap'));
      if (pick && pick.uid !== sketch.watching) {
        sketch.watching = pick.uid;
        sketch.layout = null;
        send({ op: 'watch', uid: pick.uid });
      }
    } else if (m.kind === 'declaration' && m.uid === sketch.watching) {
      sketch.layout = readLayout(m);
      status.textContent = `${m.name} from ${m.hostname}`;
    } else if (m.kind === 'state' && m.uid === sketch.watching) {
      if (m.state !== 'live') status.textContent = `${m.state} ${m.message}`;
    } else if (m.kind === 'sample' && m.uid === sketch.watching && !sketch.layout) {
      send({ op: 'ready' });
    } else if (m.kind === 'sample' && m.uid === sketch.watching) {
      sketch.people = readPeople(sketch.layout, m.values);
      sketch.samples += 1;
      draw(sketch.people);
      // Ask for the next sample once this one is on screen.
      requestAnimationFrame(() => send({ op: 'ready' }));
    }
  };
  socket.onclose = () => {
    status.textContent = 'disconnected';
    sketch.watching = null;
    setTimeout(connect, 1000);
  };
}

connect();
