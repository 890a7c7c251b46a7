// The 3D view: the sensor and its field of view, the floor, and each person's joints and
// bones, in the stream's own camera space (meters; y up, z away from the sensor).
//
// The eye starts where the sensor is, looking the way it looks, so people face the viewer;
// presets look from the front at three quarters, from the side and from above. Until the
// user moves the view, it follows the people: fitted to where they stood over the last
// seconds. Bones are drawn a fixed number of pixels wide, joints as small spheres.

import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { LineSegments2 } from 'three/addons/lines/LineSegments2.js';
import { LineSegmentsGeometry } from 'three/addons/lines/LineSegmentsGeometry.js';
import { LineMaterial } from 'three/addons/lines/LineMaterial.js';

export const PERSON_COLORS = ['#42a5f5', '#66bb6a', '#ab47bc', '#26c6da', '#ec407a', '#d4e157'];
// Lost joints are drawn faint, small and unconnected (or not at all), so that they are never
// taken for a body part: their positions are guesses.
export const STATE_COLORS = { inferred: '#ffa726', lost: '#7a808c' };
const LOST_OPACITY = 0.35;

// With no feet seen yet, the floor is drawn this far below the sensor.
export const DEFAULT_FLOOR_Y = -1.0;
// The floor follows the lowest foot over this many seconds.
const FLOOR_WINDOW_SECONDS = 5;
// The field of view is drawn at least this far, and half a meter beyond the farthest person.
const FRUSTUM_DEPTH = 4.5;
const FRUSTUM_NEAR = 0.8;
// Bones in pixels (at the device's pixel ratio of 1); joints in meters.
const BONE_WIDTH_PX = 5;
const JOINT_RADIUS = 0.028;
const LOST_JOINT_RADIUS = 0.018;
// The view follows where the people stood over this many seconds, easing toward it.
const FOLLOW_SECONDS = 3;
const FOLLOW_EASE = 0.12;
// Share of the picture's height and width left around the people when fitted.
const FIT_MARGIN = 0.12;
// Where people usually stand, for a fit before anyone was seen.
const DEFAULT_REGION = { min: [-0.5, -1.0, 2.0], max: [0.5, 0.8, 3.0] };

// The views the page offers, each a direction from the people toward the eye (in the
// stream's space), or 'camera' for the sensor's own.
export const PRESETS = {
  camera: { label: 'camera', title: 'from the sensor, as it sees the people' },
  front: { label: '¾ front', title: 'from the front, a quarter turn aside and a little above' },
  side: { label: 'side', title: 'from the side (+x)' },
  top: { label: 'top', title: 'from above, the sensor at the bottom' },
};

// Returns the colour a joint is drawn in: the person's when tracked, else its state's.
export function jointColor(personColor, state) {
  return state === 'tracked' ? personColor : STATE_COLORS[state];
}

// Gives each tracking id one colour for as long as it stays in view, whichever block of the
// sample carries it: a person keeps their colour when someone else walks in or when the two
// swap blocks. A colour is free again once its id is gone; a block without a tracking id
// channel keeps the colour of its index.
export class ColorAssigner {
  constructor() {
    this.byId = new Map();  // tracking id -> palette index
  }

  // Updates the assignment for the ids present in one sample.
  update(presentIds) {
    const present = new Set(presentIds.filter((id) => id != null));
    for (const id of [...this.byId.keys()]) if (!present.has(id)) this.byId.delete(id);
    for (const id of present) {
      if (this.byId.has(id)) continue;
      const taken = new Set(this.byId.values());
      let slot = 0;
      while (taken.has(slot)) slot += 1;
      this.byId.set(id, slot);
    }
  }

  // Returns the colour of a person: by tracking id, else by block index.
  colorOf(trackingId, index) {
    const slot = trackingId != null && this.byId.has(trackingId) ? this.byId.get(trackingId) : index;
    return PERSON_COLORS[slot % PERSON_COLORS.length];
  }
}

const sphere = new THREE.SphereGeometry(1, 16, 12);

// Joints as instanced spheres; the labels and states of the instances drawn ride along.
function jointMesh(jointCount, material, radius) {
  const mesh = new THREE.InstancedMesh(sphere, material, Math.max(1, jointCount));
  mesh.count = 0;
  mesh.frustumCulled = false;
  mesh.userData = { labels: [], states: [], confidences: [], positions: [], radius };
  mesh.instanceMatrix.setUsage(THREE.DynamicDrawUsage);
  mesh.setColorAt(0, new THREE.Color());
  return mesh;
}

class PersonView {
  constructor(index, jointCount, boneCount, resolution) {
    this.index = index;
    this.color = PERSON_COLORS[index % PERSON_COLORS.length];
    this.group = new THREE.Group();
    this.group.name = `person-${index}`;

    this.joints = jointMesh(jointCount, new THREE.MeshLambertMaterial({ color: '#ffffff' }), JOINT_RADIUS);
    this.lostJoints = jointMesh(
      jointCount,
      new THREE.MeshBasicMaterial({ color: '#ffffff', transparent: true, opacity: LOST_OPACITY, depthWrite: false }),
      LOST_JOINT_RADIUS,
    );
    this.lostJoints.name = 'lost-joints';

    const boneGeometry = new LineSegmentsGeometry();
    boneGeometry.setPositions(new Float32Array(Math.max(1, boneCount) * 6));
    boneGeometry.setColors(new Float32Array(Math.max(1, boneCount) * 6));
    boneGeometry.instanceCount = 0;
    this.boneMaterial = new LineMaterial({ linewidth: BONE_WIDTH_PX, vertexColors: true, worldUnits: false });
    this.boneMaterial.resolution.copy(resolution);
    this.bones = new LineSegments2(boneGeometry, this.boneMaterial);
    this.bones.frustumCulled = false;

    this.group.add(this.bones, this.joints, this.lostJoints);
    this.trackingId = null;
    this.present = false;
  }

  dispose() {
    this.bones.geometry.dispose();
    this.boneMaterial.dispose();
    this.joints.dispose();
    this.lostJoints.dispose();
  }

  // Draws one sample of this person in `color`; joints without a position are left out,
  // lost joints go to the faint spheres, and bones are drawn only between joints not lost.
  update(person, boneList, color) {
    this.present = person.present;
    this.trackingId = person.trackingId;
    this.color = color;
    this.group.visible = person.present;

    const m = new THREE.Matrix4();
    const c = new THREE.Color();
    const fill = (mesh, joints) => {
      const r = mesh.userData.radius;
      joints.forEach((joint, n) => {
        m.makeScale(r, r, r).setPosition(...joint.position);
        mesh.setMatrixAt(n, m);
        mesh.setColorAt(n, c.set(jointColor(this.color, joint.state)));
      });
      mesh.count = joints.length;
      mesh.userData.labels = joints.map((j) => j.label);
      mesh.userData.states = joints.map((j) => j.state);
      mesh.userData.confidences = joints.map((j) => j.confidence);
      mesh.userData.positions = joints.map((j) => j.position);
      mesh.instanceMatrix.needsUpdate = true;
      if (mesh.instanceColor) mesh.instanceColor.needsUpdate = true;
    };
    const placed = person.joints.filter((j) => j.position);
    const byLabel = new Map(placed.map((j) => [j.label, j]));
    fill(this.joints, placed.filter((j) => j.state !== 'lost'));
    fill(this.lostJoints, placed.filter((j) => j.state === 'lost'));

    const geometry = this.bones.geometry;
    const positions = geometry.attributes.instanceStart.data;
    const colors = geometry.attributes.instanceColorStart.data;
    const bright = new THREE.Color(this.color);
    const dim = bright.clone().multiplyScalar(0.45);
    let n = 0;
    for (const [a, b] of boneList) {
      const ja = byLabel.get(a);
      const jb = byLabel.get(b);
      if (!ja || !jb || ja.state === 'lost' || jb.state === 'lost') continue;
      const shade = ja.state === 'tracked' && jb.state === 'tracked' ? bright : dim;
      positions.array.set([...ja.position, ...jb.position], n * 6);
      colors.array.set([shade.r, shade.g, shade.b, shade.r, shade.g, shade.b], n * 6);
      n += 1;
    }
    geometry.instanceCount = n;
    positions.needsUpdate = true;
    colors.needsUpdate = true;
  }

  // Returns what is drawn, read back from the instances: lost joints only while shown.
  snapshot() {
    const c = new THREE.Color();
    const m = new THREE.Matrix4();
    const p = new THREE.Vector3();
    const read = (mesh) => mesh.userData.labels.map((label, i) => {
      mesh.getMatrixAt(i, m);
      p.setFromMatrixPosition(m);
      mesh.getColorAt(i, c);
      return {
        label,
        state: mesh.userData.states[i],
        position: [p.x, p.y, p.z],
        color: `#${c.getHexString()}`,
        faint: mesh === this.lostJoints,
      };
    });
    const joints = [...read(this.joints), ...(this.lostJoints.visible ? read(this.lostJoints) : [])];
    return {
      index: this.index,
      visible: this.group.visible,
      trackingId: this.trackingId,
      color: this.color,
      joints,
      bones: this.bones.geometry.instanceCount,
    };
  }
}

// A box that grows to hold points, or is empty.
function emptyBox() {
  return new THREE.Box3();
}

export class SkeletonScene {
  constructor(container) {
    this.container = container;
    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color('#14161a');
    this.scene.add(new THREE.HemisphereLight('#ffffff', '#445066', 2.2));
    this.camera = new THREE.PerspectiveCamera(50, 1, 0.05, 100);
    this.people = [];
    this.bones = [];
    this.colors = new ColorAssigner();
    this.showLost = true;
    this.cameraSpec = null;
    this.preset = 'camera';
    this.following = true;
    this.recent = [];      // [seconds, Box3] of the people, newest last
    this.resolution = new THREE.Vector2(1, 1);
    this.selected = null;  // {person, label}
    this.onPick = null;

    this.renderer = null;
    try {
      this.renderer = new THREE.WebGLRenderer({ antialias: true });
      this.renderer.setPixelRatio(window.devicePixelRatio);
      container.appendChild(this.renderer.domElement);
      this.controls = new OrbitControls(this.camera, this.renderer.domElement);
      this.controls.enableDamping = true;
      // Moving the view by hand stops it following the people; a preset starts it again.
      this.controls.addEventListener('start', () => {
        this.following = false;
      });
      this.controls.addEventListener('change', () => {
        this.dirty = true;
      });
      this.listenForPicks(this.renderer.domElement);
    } catch (e) {
      // Without WebGL the scene is still kept up to date; only the picture is missing.
      this.renderer = null;
      this.error = `cannot draw: ${e.message}`;
    }

    this.sensor = new THREE.Group();
    this.sensor.name = 'sensor';
    this.scene.add(this.sensor);
    this.frustumDepth = FRUSTUM_DEPTH;

    this.floorY = DEFAULT_FLOOR_Y;
    this.floorFromFeet = false;
    this.footHistory = [];
    this.floor = new THREE.GridHelper(8, 16, '#4a5060', '#2c313a');
    this.floor.name = 'floor';
    this.floor.position.set(0, this.floorY, 2.5);
    this.scene.add(this.floor);

    this.marker = new THREE.Mesh(
      new THREE.SphereGeometry(1, 16, 12),
      new THREE.MeshBasicMaterial({ color: '#ffffff', wireframe: true }),
    );
    this.marker.name = 'selected-joint';
    this.marker.visible = false;
    this.scene.add(this.marker);

    this.resize();
    new ResizeObserver(() => this.resize()).observe(container);
  }

  resize() {
    const width = Math.max(1, this.container.clientWidth);
    const height = Math.max(1, this.container.clientHeight);
    this.camera.aspect = width / height;
    this.camera.updateProjectionMatrix();
    this.resolution.set(width, height);
    for (const p of this.people) p.boneMaterial.resolution.copy(this.resolution);
    if (this.renderer) this.renderer.setSize(width, height);
    this.fit(true);
  }

  // Returns the box around the people over the last seconds, or the usual place.
  region() {
    const box = emptyBox();
    for (const [, b] of this.recent) box.union(b);
    if (box.isEmpty()) box.set(new THREE.Vector3(...DEFAULT_REGION.min), new THREE.Vector3(...DEFAULT_REGION.max));
    return box;
  }

  // Returns the unit direction from the people toward the eye for a preset.
  presetDirection(preset, center) {
    const sensorAt = this.cameraSpec ? new THREE.Vector3(...this.cameraSpec.position) : new THREE.Vector3();
    const toSensor = sensorAt.clone().sub(center);
    if (toSensor.lengthSq() < 1e-6) toSensor.set(0, 0, -1);
    toSensor.normalize();
    switch (preset) {
      case 'front':
        return toSensor.applyAxisAngle(new THREE.Vector3(0, 1, 0), THREE.MathUtils.degToRad(-35))
          .add(new THREE.Vector3(0, 0.35, 0)).normalize();
      case 'side':
        return new THREE.Vector3(1, 0.12, 0).normalize();
      case 'top':
        // Straight down would leave the orbit without an up; a hair toward the sensor keeps it.
        return new THREE.Vector3(0, 1, -0.02).normalize();
      default:
        return toSensor;
    }
  }

  // Returns where the eye goes to see box from direction, the box filling the picture but
  // for the margin: the distance each corner needs, through the vertical and horizontal
  // fields of view.
  fitPose(box, direction) {
    const center = box.getCenter(new THREE.Vector3());
    const forward = direction.clone().negate();
    const right = new THREE.Vector3().crossVectors(forward, new THREE.Vector3(0, 1, 0));
    if (right.lengthSq() < 1e-9) right.set(1, 0, 0);
    right.normalize();
    const up = new THREE.Vector3().crossVectors(right, forward).normalize();
    const tanV = Math.tan(THREE.MathUtils.degToRad(this.camera.fov) / 2) * (1 - FIT_MARGIN);
    const tanH = Math.tan(THREE.MathUtils.degToRad(this.camera.fov) / 2) * this.camera.aspect * (1 - FIT_MARGIN);
    let distance = 0.5;
    for (let i = 0; i < 8; i += 1) {
      const corner = new THREE.Vector3(
        i & 1 ? box.max.x : box.min.x,
        i & 2 ? box.max.y : box.min.y,
        i & 4 ? box.max.z : box.min.z,
      ).sub(center);
      const depth = corner.dot(forward);  // toward the far side: further from the eye
      distance = Math.max(distance, Math.abs(corner.dot(up)) / tanV - depth, Math.abs(corner.dot(right)) / tanH - depth);
    }
    return { target: center, eye: center.clone().addScaledVector(direction, distance), distance };
  }

  // Puts the eye where the preset and the people say: at once, or easing toward it.
  fit(now = false) {
    const box = this.region();
    const direction = this.presetDirection(this.preset, box.getCenter(new THREE.Vector3()));
    const pose = this.fitPose(box, direction);
    const target = this.controls ? this.controls.target : new THREE.Vector3();
    const k = now ? 1 : FOLLOW_EASE;
    target.lerp(pose.target, k);
    this.camera.position.lerp(pose.eye, k);
    this.camera.up.set(0, 1, 0);
    this.camera.lookAt(target);
    this.camera.far = Math.max(100, pose.distance * 4);
    this.camera.updateProjectionMatrix();
    if (this.controls) this.controls.update();
    this.dirty = true;
  }

  // Looks from a preset ('camera', 'front', 'side', 'top') and follows the people again.
  setPreset(preset) {
    this.preset = preset in PRESETS ? preset : 'camera';
    this.following = true;
    this.fit(true);
  }

  // Shows or hides the faint lost joints.
  setShowLost(show) {
    this.showLost = show;
    for (const p of this.people) p.lostJoints.visible = show;
    this.dirty = true;
  }

  // Returns where a point (meters, camera space of the stream) lands in the picture: x and
  // y from -1 to 1 when inside, z from -1 (near) to 1 (far).
  project(point) {
    this.camera.updateMatrixWorld();
    return new THREE.Vector3(...point).project(this.camera);
  }

  // Returns whether a point is inside the picture.
  onScreen(point) {
    const p = this.project(point);
    return Math.abs(p.x) <= 1 && Math.abs(p.y) <= 1 && p.z >= -1 && p.z <= 1;
  }

  // Rebuilds the sensor and the people for a stream's layout.
  setLayout(layout) {
    for (const p of this.people) {
      this.scene.remove(p.group);
      p.dispose();
    }
    this.bones = layout.bones;
    this.people = layout.people.map((p) => new PersonView(p.index, p.joints.length, layout.bones.length, this.resolution));
    for (const p of this.people) {
      p.group.visible = false;
      p.lostJoints.visible = this.showLost;
      this.scene.add(p.group);
    }
    this.colors = new ColorAssigner();
    this.footHistory = [];
    this.recent = [];
    this.floorFromFeet = false;
    this.floorY = DEFAULT_FLOOR_Y;
    this.floor.position.y = this.floorY;
    this.cameraSpec = layout.camera;
    this.frustumDepth = FRUSTUM_DEPTH;
    this.selected = null;
    this.marker.visible = false;
    this.drawSensor(layout.camera);
    this.fit(true);
    this.dirty = true;
  }

  drawSensor(camera) {
    this.sensor.clear();
    this.sensorBody = null;
    if (!camera) return;
    const [x, y, z] = camera.position;
    const body = new THREE.Mesh(new THREE.BoxGeometry(0.28, 0.07, 0.07), new THREE.MeshBasicMaterial({ color: '#8a93a6' }));
    body.position.set(x, y, z);
    body.name = 'sensor-body';
    this.sensorBody = body;
    this.sensor.add(body);

    let h = camera.horizontalFov;
    let v = camera.verticalFov;
    if ((h == null || v == null) && camera.diagonalFov != null) {
      // Only the diagonal is known: assume a 4:3 image.
      const d = Math.tan((camera.diagonalFov * Math.PI) / 360);
      h = (Math.atan(d * 0.8) * 360) / Math.PI;
      v = (Math.atan(d * 0.6) * 360) / Math.PI;
    }
    if (h == null || v == null) return;
    const tx = Math.tan((h * Math.PI) / 360);
    const ty = Math.tan((v * Math.PI) / 360);
    const corner = (depth, sx, sy) => new THREE.Vector3(x + sx * depth * tx, y + sy * depth * ty, z + depth);
    const signs = [[-1, -1], [1, -1], [1, 1], [-1, 1]];
    const points = [];
    const far = this.frustumDepth;
    for (const [sx, sy] of signs) points.push(new THREE.Vector3(x, y, z), corner(far, sx, sy));
    for (const depth of [FRUSTUM_NEAR, far]) {
      for (let i = 0; i < 4; i += 1) {
        const [ax, ay] = signs[i];
        const [bx, by] = signs[(i + 1) % 4];
        points.push(corner(depth, ax, ay), corner(depth, bx, by));
      }
    }
    // Faint: it places the people in what the sensor sees, it is not what to look at.
    const frustum = new THREE.LineSegments(
      new THREE.BufferGeometry().setFromPoints(points),
      new THREE.LineBasicMaterial({ color: '#5c6578', transparent: true, opacity: 0.35 }),
    );
    frustum.name = 'field-of-view';
    this.sensor.add(frustum);
  }

  // Draws one sample's people, moves the floor to the lowest foot seen lately, and lets the
  // view follow them.
  update(people, nowSeconds) {
    let lowest = Infinity;
    const box = emptyBox();
    this.colors.update(people.filter((p) => p.present).map((p) => p.trackingId));
    for (const person of people) {
      const view = this.people[person.index];
      if (!view) continue;
      view.update(person, this.bones, this.colors.colorOf(person.trackingId, person.index));
      if (!person.present) continue;
      for (const j of person.joints) {
        if (!j.position || j.state === 'lost') continue;
        box.expandByPoint(new THREE.Vector3(...j.position));
        if (j.state === 'tracked' && /Foot|Ankle/.test(j.label)) lowest = Math.min(lowest, j.position[1]);
      }
    }
    if (lowest !== Infinity) this.footHistory.push([nowSeconds, lowest]);
    while (this.footHistory.length && this.footHistory[0][0] < nowSeconds - FLOOR_WINDOW_SECONDS) this.footHistory.shift();
    if (this.footHistory.length) {
      this.floorY = Math.min(...this.footHistory.map(([, y]) => y));
      this.floorFromFeet = true;
      this.floor.position.y = this.floorY;
    }
    const first = this.recent.length === 0;
    if (!box.isEmpty()) this.recent.push([nowSeconds, box]);
    while (this.recent.length && this.recent[0][0] < nowSeconds - FOLLOW_SECONDS) this.recent.shift();
    if (!box.isEmpty()) {
      this.floor.position.x = (box.min.x + box.max.x) / 2;
      this.floor.position.z = (box.min.z + box.max.z) / 2;
      const depth = Math.max(FRUSTUM_DEPTH, box.max.z - (this.cameraSpec?.position[2] ?? 0) + 0.5);
      if (Math.abs(depth - this.frustumDepth) > 0.25) {
        this.frustumDepth = depth;
        this.drawSensor(this.cameraSpec);
      }
    }
    if (this.following && !box.isEmpty()) this.fit(first);
    this.placeMarker();
    this.dirty = true;
  }

  // Returns the selected joint as drawn now: {person, trackingId, label, position,
  // confidence, state}, or null when nothing is selected or it is not drawn.
  selection() {
    if (!this.selected) return null;
    const view = this.people[this.selected.person];
    if (!view || !view.group.visible) return null;
    for (const mesh of [view.joints, view.lostJoints]) {
      const i = mesh.userData.labels.indexOf(this.selected.label);
      if (i < 0) continue;
      return {
        person: view.index,
        trackingId: view.trackingId,
        color: view.color,
        label: this.selected.label,
        position: mesh.userData.positions[i],
        confidence: mesh.userData.confidences[i],
        state: mesh.userData.states[i],
      };
    }
    return null;
  }

  // Selects a person's joint by block index and label (null clears it).
  select(person, label) {
    this.selected = person == null ? null : { person, label };
    this.placeMarker();
    this.dirty = true;
    if (this.onPick) this.onPick(this.selection());
  }

  placeMarker() {
    const s = this.selection();
    this.marker.visible = s != null;
    if (!s) return;
    this.marker.position.set(...s.position);
    this.marker.scale.setScalar(JOINT_RADIUS * 2.2);
  }

  // A click that did not drag picks the joint under the pointer, or clears the selection.
  listenForPicks(element) {
    let down = null;
    element.addEventListener('pointerdown', (e) => {
      down = [e.clientX, e.clientY];
    });
    element.addEventListener('pointerup', (e) => {
      if (!down || Math.hypot(e.clientX - down[0], e.clientY - down[1]) > 4) return;
      const rect = element.getBoundingClientRect();
      this.pickAt(((e.clientX - rect.left) / rect.width) * 2 - 1, -((e.clientY - rect.top) / rect.height) * 2 + 1);
    });
  }

  // Picks the joint nearest the eye under a point of the picture (x, y from -1 to 1).
  pickAt(x, y) {
    const ray = new THREE.Raycaster();
    ray.setFromCamera(new THREE.Vector2(x, y), this.camera);
    const meshes = this.people.filter((p) => p.group.visible).flatMap((p) => [p.joints, ...(p.lostJoints.visible ? [p.lostJoints] : [])]);
    // A joint is small: the ray may pass it by a few pixels' worth and still mean it.
    let best = null;
    for (const [pi, view] of this.people.entries()) {
      if (!view.group.visible) continue;
      for (const mesh of [view.joints, view.lostJoints]) {
        if (!meshes.includes(mesh)) continue;
        mesh.userData.positions.forEach((position, i) => {
          const p = new THREE.Vector3(...position);
          const distance = ray.ray.distanceToPoint(p);
          const along = p.clone().sub(ray.ray.origin).dot(ray.ray.direction);
          const reach = Math.max(JOINT_RADIUS * 1.6, along * 0.012);
          if (distance <= reach && (!best || along < best.along)) best = { person: pi, label: mesh.userData.labels[i], along };
        });
      }
    }
    this.select(best ? best.person : null, best ? best.label : null);
  }

  // Draws the picture when something in it changed: a sample, the view, the window. Software
  // GL costs the plots their frames otherwise.
  render() {
    if (!this.renderer) return;
    this.controls.update();
    if (!this.dirty) return;
    this.dirty = false;
    // Seen from at or behind the sensor, its box would hide the people: leave it out then.
    if (this.sensorBody) {
      const eye = this.camera.position;
      const at = this.sensorBody.position;
      this.sensorBody.visible = !(eye.z < at.z + 0.3 && Math.hypot(eye.x - at.x, eye.y - at.y) < 0.8);
    }
    this.renderer.render(this.scene, this.camera);
  }

  snapshot() {
    const sensorAt = this.cameraSpec ? this.cameraSpec.position : null;
    const people = this.people.map((p) => {
      const s = p.snapshot();
      // How much of the picture's height the person takes, from their drawn joints.
      const ys = s.joints.filter((j) => !j.faint).map((j) => this.project(j.position).y);
      s.heightFraction = s.visible && ys.length ? (Math.max(...ys) - Math.min(...ys)) / 2 : 0;
      return s;
    });
    return {
      people,
      inView: {
        sensor: sensorAt != null && this.onScreen(sensorAt),
        // Lost joints are guesses, often beyond the sensor's edge: they need not fit.
        people: people.every((p) => !p.visible || p.joints.every((j) => j.faint || this.onScreen(j.position))),
      },
      preset: this.preset,
      following: this.following,
      floor: { y: this.floor.position.y, fromFeet: this.floorFromFeet },
      sensor: this.sensor.children.map((o) => o.name).filter(Boolean),
      selection: this.selection(),
      drawing: this.renderer != null,
      error: this.error ?? null,
    };
  }
}
