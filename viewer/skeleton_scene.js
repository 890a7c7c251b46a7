// The 3D view: the sensor and its field of view, the floor, and each person's joints and
// bones, in the stream's own camera space (meters; y up, z away from the sensor).

import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';

export const PERSON_COLORS = ['#42a5f5', '#66bb6a', '#ab47bc', '#26c6da', '#ec407a', '#d4e157'];
// Lost joints are drawn faint, small and unconnected (or not at all), so that they are never
// taken for a body part: their positions are guesses.
export const STATE_COLORS = { inferred: '#ffa726', lost: '#7a808c' };
const LOST_OPACITY = 0.35;

// With no feet seen yet, the floor is drawn this far below the sensor.
export const DEFAULT_FLOOR_Y = -1.0;
// The floor follows the lowest foot over this many seconds.
const FLOOR_WINDOW_SECONDS = 5;
// How far the field of view is drawn: about the range a depth camera tracks people in.
const FRUSTUM_DEPTH = 4.5;
const FRUSTUM_NEAR = 0.8;

function roundPointTexture() {
  const size = 64;
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = size;
  const g = canvas.getContext('2d');
  g.fillStyle = '#fff';
  g.beginPath();
  g.arc(size / 2, size / 2, size / 2 - 2, 0, Math.PI * 2);
  g.fill();
  return new THREE.CanvasTexture(canvas);
}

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

function pointCloud(jointCount, material) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.Float32BufferAttribute(new Float32Array(jointCount * 3), 3));
  geometry.setAttribute('color', new THREE.Float32BufferAttribute(new Float32Array(jointCount * 3), 3));
  const points = new THREE.Points(geometry, material);
  points.frustumCulled = false;
  points.userData.labels = [];
  points.userData.states = [];
  return points;
}

class PersonView {
  constructor(index, jointCount, boneCount, pointTexture) {
    this.index = index;
    this.color = PERSON_COLORS[index % PERSON_COLORS.length];
    this.group = new THREE.Group();
    this.group.name = `person-${index}`;

    this.points = pointCloud(jointCount, new THREE.PointsMaterial({ size: 0.07, vertexColors: true, map: pointTexture, alphaTest: 0.5 }));
    this.lostPoints = pointCloud(
      jointCount,
      new THREE.PointsMaterial({
        size: 0.04, vertexColors: true, map: pointTexture, transparent: true, opacity: LOST_OPACITY, depthWrite: false,
      }),
    );
    this.lostPoints.name = 'lost-joints';

    const boneGeometry = new THREE.BufferGeometry();
    boneGeometry.setAttribute('position', new THREE.Float32BufferAttribute(new Float32Array(boneCount * 6), 3));
    boneGeometry.setAttribute('color', new THREE.Float32BufferAttribute(new Float32Array(boneCount * 6), 3));
    this.bones = new THREE.LineSegments(boneGeometry, new THREE.LineBasicMaterial({ vertexColors: true }));
    this.bones.frustumCulled = false;

    this.group.add(this.bones, this.points, this.lostPoints);
    this.trackingId = null;
    this.present = false;
  }

  // Draws one sample of this person in `color`; joints without a position are left out,
  // lost joints go to the faint cloud, and bones are drawn only between joints not lost.
  update(person, boneList, color) {
    this.present = person.present;
    this.trackingId = person.trackingId;
    this.color = color;
    this.group.visible = person.present;

    const byLabel = new Map();
    const fill = (cloud, joints) => {
      const positions = cloud.geometry.attributes.position;
      const colors = cloud.geometry.attributes.color;
      const c = new THREE.Color();
      joints.forEach((joint, n) => {
        positions.setXYZ(n, ...joint.position);
        c.set(jointColor(this.color, joint.state));
        colors.setXYZ(n, c.r, c.g, c.b);
      });
      cloud.geometry.setDrawRange(0, joints.length);
      cloud.userData.labels = joints.map((j) => j.label);
      cloud.userData.states = joints.map((j) => j.state);
      positions.needsUpdate = true;
      colors.needsUpdate = true;
    };
    const placed = person.joints.filter((j) => j.position);
    for (const joint of placed) byLabel.set(joint.label, joint);
    fill(this.points, placed.filter((j) => j.state !== 'lost'));
    fill(this.lostPoints, placed.filter((j) => j.state === 'lost'));

    const bonePositions = this.bones.geometry.attributes.position;
    const boneColors = this.bones.geometry.attributes.color;
    const bright = new THREE.Color(this.color);
    const dim = bright.clone().multiplyScalar(0.45);
    let v = 0;
    for (const [a, b] of boneList) {
      const ja = byLabel.get(a);
      const jb = byLabel.get(b);
      if (!ja || !jb || ja.state === 'lost' || jb.state === 'lost') continue;
      const color = ja.state === 'tracked' && jb.state === 'tracked' ? bright : dim;
      bonePositions.setXYZ(v, ...ja.position);
      boneColors.setXYZ(v, color.r, color.g, color.b);
      bonePositions.setXYZ(v + 1, ...jb.position);
      boneColors.setXYZ(v + 1, color.r, color.g, color.b);
      v += 2;
    }
    this.bones.geometry.setDrawRange(0, v);
    bonePositions.needsUpdate = true;
    boneColors.needsUpdate = true;
  }

  // Returns what is drawn, read back from the geometry: lost joints only while shown.
  snapshot() {
    const c = new THREE.Color();
    const read = (cloud) => {
      const positions = cloud.geometry.attributes.position;
      const colors = cloud.geometry.attributes.color;
      return cloud.userData.labels.map((label, i) => ({
        label,
        state: cloud.userData.states[i],
        position: [positions.getX(i), positions.getY(i), positions.getZ(i)],
        color: `#${c.setRGB(colors.getX(i), colors.getY(i), colors.getZ(i)).getHexString()}`,
        faint: cloud === this.lostPoints,
      }));
    };
    const joints = [...read(this.points), ...(this.lostPoints.visible ? read(this.lostPoints) : [])];
    return {
      index: this.index,
      visible: this.group.visible,
      trackingId: this.trackingId,
      color: this.color,
      joints,
      bones: this.bones.geometry.drawRange.count / 2,
    };
  }
}

export class SkeletonScene {
  constructor(container) {
    this.container = container;
    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color('#14161a');
    this.camera = new THREE.PerspectiveCamera(50, 1, 0.05, 100);
    // Behind the sensor and a little above and aside, looking into its field of view.
    this.camera.position.set(1.3, 0.9, -0.9);
    this.pointTexture = roundPointTexture();
    this.people = [];
    this.bones = [];
    this.colors = new ColorAssigner();
    this.showLost = true;
    this.cameraSpec = null;

    this.renderer = null;
    try {
      this.renderer = new THREE.WebGLRenderer({ antialias: true });
      this.renderer.setPixelRatio(window.devicePixelRatio);
      container.appendChild(this.renderer.domElement);
      this.controls = new OrbitControls(this.camera, this.renderer.domElement);
      this.controls.target.set(0, -0.2, 2.5);
      this.controls.enableDamping = true;
      this.controls.update();
    } catch (e) {
      // Without WebGL the scene is still kept up to date; only the picture is missing.
      this.renderer = null;
      this.error = `cannot draw: ${e.message}`;
    }
    if (!this.renderer) this.camera.lookAt(0, -0.2, 2.5);

    this.sensor = new THREE.Group();
    this.sensor.name = 'sensor';
    this.scene.add(this.sensor);

    this.floorY = DEFAULT_FLOOR_Y;
    this.floorFromFeet = false;
    this.footHistory = [];
    this.floor = new THREE.GridHelper(8, 16, '#4a5060', '#2c313a');
    this.floor.name = 'floor';
    this.floor.position.set(0, this.floorY, 2.5);
    this.scene.add(this.floor);

    this.resize();
    new ResizeObserver(() => this.resize()).observe(container);
  }

  resize() {
    const width = Math.max(1, this.container.clientWidth);
    const height = Math.max(1, this.container.clientHeight);
    this.camera.aspect = width / height;
    this.camera.updateProjectionMatrix();
    if (this.renderer) this.renderer.setSize(width, height);
    this.fit();
  }

  // Moves the eye along its current direction until the sensor and the space people are
  // tracked in fit the view, whatever the window's shape: a narrow window backs off.
  fit() {
    const sensorAt = this.cameraSpec ? new THREE.Vector3(...this.cameraSpec.position) : new THREE.Vector3();
    const region = [
      sensorAt,
      new THREE.Vector3(sensorAt.x - 1.3, this.floorY, sensorAt.z + 1.6),
      new THREE.Vector3(sensorAt.x + 1.3, this.floorY, sensorAt.z + 3.6),
      new THREE.Vector3(sensorAt.x - 1.3, sensorAt.y + 1.0, sensorAt.z + 3.6),
      new THREE.Vector3(sensorAt.x + 1.3, sensorAt.y + 1.0, sensorAt.z + 1.6),
    ];
    const sphere = new THREE.Sphere().setFromPoints(region);
    const vertical = THREE.MathUtils.degToRad(this.camera.fov) / 2;
    const horizontal = Math.atan(Math.tan(vertical) * this.camera.aspect);
    const distance = sphere.radius / Math.sin(Math.min(vertical, horizontal));
    const target = this.controls ? this.controls.target : sphere.center.clone();
    const direction = this.camera.position.clone().sub(target).normalize();
    if (this.controls) this.controls.target.copy(sphere.center);
    this.camera.position.copy(sphere.center).addScaledVector(direction, distance);
    this.camera.lookAt(sphere.center);
    this.camera.far = Math.max(100, distance * 4);
    this.camera.updateProjectionMatrix();
    if (this.controls) this.controls.update();
  }

  // Shows or hides the faint lost joints.
  setShowLost(show) {
    this.showLost = show;
    for (const p of this.people) p.lostPoints.visible = show;
  }

  // Returns whether a point (meters, camera space of the stream) is inside the picture.
  onScreen(point) {
    this.camera.updateMatrixWorld();
    const p = new THREE.Vector3(...point).project(this.camera);
    return Math.abs(p.x) <= 1 && Math.abs(p.y) <= 1 && p.z >= -1 && p.z <= 1;
  }

  // Rebuilds the sensor and the people for a stream's layout.
  setLayout(layout) {
    for (const p of this.people) {
      this.scene.remove(p.group);
      p.points.geometry.dispose();
      p.bones.geometry.dispose();
    }
    this.bones = layout.bones;
    this.people = layout.people.map((p) => new PersonView(p.index, p.joints.length, layout.bones.length, this.pointTexture));
    for (const p of this.people) {
      p.group.visible = false;
      p.lostPoints.visible = this.showLost;
      this.scene.add(p.group);
    }
    this.colors = new ColorAssigner();
    this.footHistory = [];
    this.floorFromFeet = false;
    this.floorY = DEFAULT_FLOOR_Y;
    this.floor.position.y = this.floorY;
    this.cameraSpec = layout.camera;
    this.drawSensor(layout.camera);
    this.fit();
  }

  drawSensor(camera) {
    this.sensor.clear();
    if (!camera) return;
    const [x, y, z] = camera.position;
    const body = new THREE.Mesh(new THREE.BoxGeometry(0.28, 0.07, 0.07), new THREE.MeshBasicMaterial({ color: '#8a93a6' }));
    body.position.set(x, y, z);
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
    for (const [sx, sy] of signs) points.push(new THREE.Vector3(x, y, z), corner(FRUSTUM_DEPTH, sx, sy));
    for (const depth of [FRUSTUM_NEAR, FRUSTUM_DEPTH]) {
      for (let i = 0; i < 4; i += 1) {
        const [ax, ay] = signs[i];
        const [bx, by] = signs[(i + 1) % 4];
        points.push(corner(depth, ax, ay), corner(depth, bx, by));
      }
    }
    const frustum = new THREE.LineSegments(
      new THREE.BufferGeometry().setFromPoints(points),
      new THREE.LineBasicMaterial({ color: '#5c6578', transparent: true, opacity: 0.7 }),
    );
    frustum.name = 'field-of-view';
    this.sensor.add(frustum);
  }

  // Draws one sample's people and moves the floor to the lowest foot seen lately.
  update(people, nowSeconds) {
    let lowest = Infinity;
    this.colors.update(people.filter((p) => p.present).map((p) => p.trackingId));
    for (const person of people) {
      const view = this.people[person.index];
      if (!view) continue;
      view.update(person, this.bones, this.colors.colorOf(person.trackingId, person.index));
      if (!person.present) continue;
      for (const j of person.joints) {
        if (j.position && j.state === 'tracked' && /Foot|Ankle/.test(j.label)) lowest = Math.min(lowest, j.position[1]);
      }
    }
    if (lowest !== Infinity) this.footHistory.push([nowSeconds, lowest]);
    while (this.footHistory.length && this.footHistory[0][0] < nowSeconds - FLOOR_WINDOW_SECONDS) this.footHistory.shift();
    if (this.footHistory.length) {
      this.floorY = Math.min(...this.footHistory.map(([, y]) => y));
      this.floorFromFeet = true;
      this.floor.position.y = this.floorY;
    }
  }

  render() {
    if (!this.renderer) return;
    this.controls.update();
    this.renderer.render(this.scene, this.camera);
  }

  snapshot() {
    const sensorAt = this.cameraSpec ? this.cameraSpec.position : null;
    const people = this.people.map((p) => p.snapshot());
    return {
      people,
      inView: {
        sensor: sensorAt != null && this.onScreen(sensorAt),
        people: people.every((p) => !p.visible || p.joints.every((j) => this.onScreen(j.position))),
      },
      floor: { y: this.floor.position.y, fromFeet: this.floorFromFeet },
      sensor: this.sensor.children.map((o) => o.name).filter(Boolean),
      drawing: this.renderer != null,
      error: this.error ?? null,
    };
  }
}
