// The parts of three.js the viewer page uses, bundled into one script that
// defines the global THREE. Name a class here before using it in page.js.
export {
  BoxGeometry, BufferAttribute, BufferGeometry, Color, DataTexture, DynamicDrawUsage, EdgesGeometry,
  LinearFilter, LineBasicMaterial, LineSegments, MathUtils, PerspectiveCamera, Points, Quaternion, RGBAFormat,
  Scene, ShaderMaterial, Vector2, Vector3, WebGLRenderer,
} from 'three';
export { OrbitControls } from 'three/addons/controls/OrbitControls.js';
