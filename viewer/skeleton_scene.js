// The 3D view: the sensor and its field of view, the floor, and each person's joints and
// bones, in the stream's own camera space (meters; y up, z away from the sensor).

import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';

export const PERSON_COLORS = ['#42a5f5', '#66bb6a', '#ab47bc', '#26c6da'];
export const STATE_COLORS = { inferred: '#ffa726', lost: '#ff1744' };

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

class PersonView {
  constructor(index, jointCount, boneCount, pointTexture) {
    this.index = index;
    this.color = PERSON_COLORS[index % PERSON_COLORS.length];
    this.group = new THREE.Group();
    this.group.name = `person-${index}`;

    const pointGeometry = new THREE.BufferGeometry();
    pointGeometry.setAttribute('position', new THREE.Float32BufferAttribute(new Float32Array(jointCount * 3), 3));
    pointGeometry.setAttribute('color', new THREE.Float32BufferAttribute(new Float32Array(jointCount * 3), 3));
    this.points = new THREE.Points(
      pointGeometry,
      new THREE.PointsMaterial({ size: 0.07, vertexColors: true, map: pointTexture, alphaTest: 0.5 }),
    );
    this.points.frustumCulled = false;
    this.points.userData.labels = [];
    this.points.userData.states = [];

    const boneGeometry = new THREE.BufferGeometry();
    boneGeometry.setAttribute('position', new THREE.Float32BufferAttribute(new Float32Array(boneCount * 6), 3));
    boneGeometry.setAttribute('color', new THREE.Float32BufferAttribute(new Float32Array(boneCount * 6), 3));
    this.bones = new THREE.LineSegments(boneGeometry, new THREE.LineBasicMaterial({ vertexColors: true }));
    this.bones.frustumCulled = false;

    this.group.add(this.bones, this.points);
    this.trackingId = null;
    this.present = false;
  }

  // Draws one sample of this person; joints without a position are left out, and bones
  // are drawn only between joints that are not lost.
  update(person, boneList) {
    this.present = person.present;
    this.trackingId = person.trackingId;
    this.group.visible = person.present;

    const positions = this.points.geometry.attributes.position;
    const colors = this.points.geometry.attributes.color;
    const labels = [];
    const states = [];
    const byLabel = new Map();
    const c = new THREE.Color();
    let n = 0;
    for (const joint of person.joints) {
      if (!joint.position) continue;
      positions.setXYZ(n, ...joint.position);
      c.set(jointColor(this.color, joint.state));
      colors.setXYZ(n, c.r, c.g, c.b);
      labels.push(joint.label);
      states.push(joint.state);
      byLabel.set(joint.label, joint);
      n += 1;
    }
    this.points.geometry.setDrawRange(0, n);
    this.points.userData.labels = labels;
    this.points.userData.states = states;
    positions.needsUpdate = true;
    colors.needsUpdate = true;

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

  // Returns what is drawn, read back from the geometry.
  snapshot() {
    const positions = this.points.geometry.attributes.position;
    const colors = this.points.geometry.attributes.color;
    const c = new THREE.Color();
    const joints = this.points.userData.labels.map((label, i) => ({
      label,
      state: this.points.userData.states[i],
      position: [positions.getX(i), positions.getY(i), positions.getZ(i)],
      color: `#${c.setRGB(colors.getX(i), colors.getY(i), colors.getZ(i)).getHexString()}`,
    }));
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
      this.scene.add(p.group);
    }
    this.footHistory = [];
    this.floorFromFeet = false;
    this.floorY = DEFAULT_FLOOR_Y;
    this.floor.position.y = this.floorY;
    this.drawSensor(layout.camera);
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
    for (const person of people) {
      const view = this.people[person.index];
      if (!view) continue;
      view.update(person, this.bones);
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
    return {
      people: this.people.map((p) => p.snapshot()),
      floor: { y: this.floor.position.y, fromFeet: this.floorFromFeet },
      sensor: this.sensor.children.map((o) => o.name).filter(Boolean),
      drawing: this.renderer != null,
      error: this.error ?? null,
    };
  }
}
