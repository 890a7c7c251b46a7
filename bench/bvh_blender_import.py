# Runs inside Blender (blender -b --factory-startup --python THIS -- TAKE.bvh EXPECTED.txt):
# imports the take with Blender's own BVH importer and prints how far each imported joint is
# from where the recording had it. EXPECTED.txt holds "frame bone x y z" lines, the joints in
# the file's axes (y up); Blender's importer turns y up into its z up.
import builtins
import sys

import bpy

# Debian's Blender 3.4 importer opens the file with mode "rU", which its Python 3.11 no longer
# takes ("ValueError: invalid mode: 'rU'"); read it as "r" (the same since Python 3). This can
# go once Debian's Blender no longer asks for "rU".
_open = builtins.open
builtins.open = lambda file, mode="r", *args, **kwargs: _open(file, mode.replace("U", ""), *args, **kwargs)

take, expected = sys.argv[sys.argv.index("--") + 1:]
bpy.ops.wm.read_factory_settings(use_empty=True)
bpy.ops.import_anim.bvh(filepath=take, global_scale=1.0, axis_forward="-Z", axis_up="Y",
                        update_scene_fps=True, update_scene_duration=True, rotate_mode="NATIVE")
armature = next(o for o in bpy.context.scene.objects if o.type == "ARMATURE")
scene = bpy.context.scene
wanted = {}
with open(expected) as lines:
    for line in lines:
        frame, bone, x, y, z = line.split()
        wanted.setdefault(int(frame), []).append((bone, float(x), float(y), float(z)))
largest = 0.0
for frame, joints in sorted(wanted.items()):
    scene.frame_set(scene.frame_start + frame)
    for bone, x, y, z in joints:
        head = armature.matrix_world @ armature.pose.bones[bone].head
        # The file's (x, y, z) with y up is Blender's (x, -z, y).
        largest = max(largest, ((head.x - x) ** 2 + (head.y + z) ** 2 + (head.z - y) ** 2) ** 0.5)
print("blender-check bones %d scene frames %d-%d fps %g largest-error-m %.9f" % (
    len(armature.pose.bones), scene.frame_start, scene.frame_end,
    scene.render.fps / scene.render.fps_base, largest))
