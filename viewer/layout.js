// Which channels of a stream hold which joint of which person, read from the stream's
// description document: the markers, and each channel's marker, type, label and unit. The
// bones between joints are the one thing the page knows by itself.

// The twenty-joint hierarchy, parent first, by joint label.
export const BONES = [
  ['HipCenter', 'Spine'],
  ['Spine', 'ShoulderCenter'],
  ['ShoulderCenter', 'Head'],
  ['ShoulderCenter', 'ShoulderLeft'],
  ['ShoulderLeft', 'ElbowLeft'],
  ['ElbowLeft', 'WristLeft'],
  ['WristLeft', 'HandLeft'],
  ['ShoulderCenter', 'ShoulderRight'],
  ['ShoulderRight', 'ElbowRight'],
  ['ElbowRight', 'WristRight'],
  ['WristRight', 'HandRight'],
  ['HipCenter', 'HipLeft'],
  ['HipLeft', 'KneeLeft'],
  ['KneeLeft', 'AnkleLeft'],
  ['AnkleLeft', 'FootLeft'],
  ['HipCenter', 'HipRight'],
  ['HipRight', 'KneeRight'],
  ['KneeRight', 'AnkleRight'],
  ['AnkleRight', 'FootRight'],
];

// Metres per unit of a position channel.
const UNIT_SCALE = {
  '': 1, m: 1, meter: 1, meters: 1, metre: 1, metres: 1,
  cm: 0.01, centimeter: 0.01, centimeters: 0.01, centimetre: 0.01, centimetres: 0.01,
  mm: 0.001, millimeter: 0.001, millimeters: 0.001, millimetre: 0.001, millimetres: 0.001,
};

const AXIS_OF_TYPE = { PositionX: 'x', PositionY: 'y', PositionZ: 'z', Confidence: 'confidence' };

// The description document arrives as nested {name, value, children} objects.
function childrenOf(node, name) {
  return (node?.children ?? []).filter((c) => c.name === name);
}
function childOf(node, name) {
  return childrenOf(node, name)[0];
}
function valueOf(node, name) {
  return childOf(node, name)?.value ?? '';
}
function numberOf(node, name) {
  const text = valueOf(node, name).trim();
  const n = text === '' ? NaN : Number(text);
  return Number.isFinite(n) ? n : null;
}

function readCamera(node) {
  if (!node) return null;
  const position = childOf(node, 'position');
  return {
    label: valueOf(node, 'label'),
    position: ['X', 'Y', 'Z'].map((axis) => numberOf(position, axis) ?? 0),
    horizontalFov: numberOf(node, 'horizontal_fov'),
    verticalFov: numberOf(node, 'vertical_fov'),
    diagonalFov: numberOf(node, 'diagonal_fov'),
  };
}

// Returns the layout of a declaration (the "declaration" message): its camera, markers and
// people, each person's joints naming their channels. A person's block is told from the
// next one by a joint or tracking id seen again; problems lists what could not be read.
export function readLayout(declaration) {
  const desc = declaration.desc;
  const setup = childOf(desc, 'setup');
  const markers = childrenOf(childOf(setup, 'markers'), 'marker')
    .map((m) => valueOf(m, 'label'))
    .filter((label) => label !== '');
  const camera = readCamera(childOf(childOf(setup, 'cameras'), 'camera'));
  const channels = childrenOf(childOf(desc, 'channels'), 'channel');
  const problems = [];

  const people = [];
  let person = null;
  const startPerson = () => {
    person = { index: people.length, joints: new Map(), trackingId: null, flags: null, channels: [] };
    people.push(person);
  };

  channels.forEach((channel, index) => {
    const type = valueOf(channel, 'type');
    const marker = valueOf(channel, 'marker');
    const label = valueOf(channel, 'label');
    const axis = AXIS_OF_TYPE[type];
    if (axis && marker) {
      if (!person || person.joints.get(marker)?.[axis] != null) startPerson();
      let joint = person.joints.get(marker);
      if (!joint) {
        joint = { label: marker, x: null, y: null, z: null, confidence: null, scale: { x: 1, y: 1, z: 1 } };
        person.joints.set(marker, joint);
      }
      joint[axis] = index;
      if (axis !== 'confidence') {
        const unit = valueOf(channel, 'unit').trim().toLowerCase();
        if (unit in UNIT_SCALE) {
          joint.scale[axis] = UNIT_SCALE[unit];
        } else {
          problems.push(`channel ${index} (${label}): unknown unit "${unit}", read as meters`);
        }
      }
    } else if (type === 'TrackingId') {
      if (!person || person.trackingId != null) startPerson();
      person.trackingId = index;
    } else if (/QualityFlags/i.test(label)) {
      if (!person) startPerson();
      if (person.flags == null) person.flags = index;
    } else {
      return;
    }
    person.channels.push(index);
  });

  // Joints in the markers' order, then any the markers do not name.
  const order = new Map(markers.map((label, i) => [label, i]));
  for (const p of people) {
    p.joints = [...p.joints.values()]
      .filter((j) => {
        const complete = j.x != null && j.y != null && j.z != null;
        if (!complete) problems.push(`person ${p.index}, ${j.label}: not every position channel is there`);
        return complete;
      })
      .sort((a, b) => (order.get(a.label) ?? Infinity) - (order.get(b.label) ?? Infinity));
  }
  if (people.length === 0) problems.push('no channel names a marker and a position type');

  const labels = new Set(people.flatMap((p) => p.joints.map((j) => j.label)));
  const bones = BONES.filter(([a, b]) => labels.has(a) && labels.has(b));
  return { markers, camera, people, bones, problems };
}

// Returns how sure the tracker was of a joint, from its confidence (0 lost, 0.5 inferred, 1
// tracked); a joint without a confidence channel counts as tracked.
export function trackingState(confidence) {
  if (confidence == null) return 'tracked';
  if (confidence >= 0.75) return 'tracked';
  if (confidence >= 0.25) return 'inferred';
  return 'lost';
}

function channelValue(values, index) {
  const v = values[index];
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

// Returns each person of a sample: present unless every channel of its block is zero (the
// stream's way of saying nobody fills it), with each joint's position in meters (null when a
// value is missing) and tracking state.
export function readPeople(layout, values) {
  return layout.people.map((p) => {
    const present = p.channels.some((i) => (channelValue(values, i) ?? 0) !== 0);
    const joints = p.joints.map((j) => {
      const x = channelValue(values, j.x);
      const y = channelValue(values, j.y);
      const z = channelValue(values, j.z);
      const confidence = j.confidence == null ? null : channelValue(values, j.confidence);
      const position = x == null || y == null || z == null ? null : [x * j.scale.x, y * j.scale.y, z * j.scale.z];
      return { label: j.label, position, confidence, state: trackingState(confidence) };
    });
    const trackingId = p.trackingId == null ? null : channelValue(values, p.trackingId);
    return { index: p.index, present, trackingId, joints };
  });
}
