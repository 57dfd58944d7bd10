"""The training and evaluation pictures: photographs (not drawings) from
Debian's wallpaper packages, read from where the packages put them, and
optionally frames of real video (video_frames.py), with a mix of sharp and
soft pictures held out for evaluation.

Names: a plain name is a plasma-workspace-wallpapers picture (its largest
file); "mate:NAME" is mate-backgrounds' nature/NAME.jpg; "lomiri:NAME" is
lomiri-wallpapers-16.04's NAME.jpg; "frame:FILE" is a decoded video frame
in the frames directory (set_frames_dir)."""
import os

import numpy as np
from PIL import Image

WALLPAPERS = "/usr/share/wallpapers"
BACKGROUNDS = "/usr/share/backgrounds"
PACKAGES = "scripts/packages/extra/sr-train.txt: scripts/setup.sh --with sr-train"
TRAIN = ("BytheWater", "ColdRipple", "ColorfulCups", "DarkestHour", "FallenLeaf", "Kite",
         "OneStandsOut", "summer_1am", "Autumn",
         "mate:Aqua", "mate:Blinds", "mate:Dune", "mate:FreshFlower", "mate:Garden",
         "mate:GreenMeadow", "mate:LadyBird", "mate:RainDrops", "mate:Wood",
         "lomiri:Bridge_by_Sander_Klootwijk", "lomiri:Picture_0B_by_freespace",
         "lomiri:Picture_1A_by_freespace", "lomiri:Wine_by_Jakkub_Mede",
         "lomiri:aitzgorri_by_Aitzol_Berasategi", "lomiri:free_by_Peter_Nerlich",
         "lomiri:friends_by_Aitzol_Berasategi", "lomiri:life_by_Aitzol_Berasategi",
         "lomiri:seeding_by_Clements_Engelhardt", "lomiri:sunset_by_Aitzol_Berasategi")
# Held out: sharp (EveningGlow, Path, Dragonfly, picosdeeuropa) and soft
# (Grey, YellowFlower, TwoWings, Storm: smooth petals, out-of-focus
# backgrounds, sky) photographs. EveningGlow stays first: the road check's
# default picture.
HELD_OUT = ("EveningGlow", "Grey", "Path", "mate:YellowFlower", "mate:TwoWings", "mate:Storm",
            "lomiri:Dragonfly_by_Bolly", "lomiri:picosdeeuropa_by_Aitzol_Berasategi")
# The evaluation size of a held-out photograph (half the packaged 2560 x 1600):
# its 640 x 400 half keeps libsrlite on its main network (at most 307,200
# input pixels); DEGRADE_SIZE (720 x 450 input) makes libsrlite take its
# degrade network.
EVAL_SIZE = (1280, 800)
DEGRADE_SIZE = (1440, 900)
# Native crops (the picture's own pixels, not rescaled), as video frames come:
# 640 x 360 halves take libsrlite's main network, 960 x 540 its degrade one.
NATIVE_CROPS = ((1280, 720), (1920, 1080))

_frames_dir = None


def set_frames_dir(path):
    global _frames_dir
    _frames_dir = path


def frame_names():
    """The "frame:" names of the decoded video frames in the frames directory."""
    if not _frames_dir:
        return ()
    return tuple("frame:" + f for f in sorted(os.listdir(_frames_dir)) if f.endswith(".png"))


def photo_path(name):
    """The file of one picture (the largest file of a plasma wallpaper)."""
    if name.startswith("mate:"):
        path = os.path.join(BACKGROUNDS, "mate", "nature", name[5:] + ".jpg")
    elif name.startswith("lomiri:"):
        path = os.path.join(BACKGROUNDS, name[7:] + ".jpg")
    elif name.startswith("frame:"):
        if not _frames_dir:
            raise SystemExit("%s: no frames directory" % name)
        path = os.path.join(_frames_dir, name[6:])
    else:
        d = os.path.join(WALLPAPERS, name, "contents", "images")
        if not os.path.isdir(d):
            raise SystemExit("%s is missing: install plasma-workspace-wallpapers (%s)" % (d, PACKAGES))
        files = [f for f in os.listdir(d) if "x" in f]
        files.sort(key=lambda f: int(f.split("x")[0]))
        return os.path.join(d, files[-1])
    if not os.path.isfile(path):
        raise SystemExit("%s is missing: install the wallpaper packages (%s)" % (path, PACKAGES))
    return path


def load_rgb(path):
    return Image.open(path).convert("RGB")


def resized(img, size):
    return img.resize(size, Image.LANCZOS)


def downscale2(img):
    """The low-resolution picture: PIL's bicubic reduction by 2 (antialiased)."""
    return img.resize((img.width // 2, img.height // 2), Image.BICUBIC)


def crop_even(img, multiple=8):
    w, h = img.width - img.width % multiple, img.height - img.height % multiple
    return img.crop((0, 0, w, h))


def centre_crop(img, size):
    """The picture's own pixels in a size-sized window at its centre, or None
    when the picture is smaller."""
    w, h = size
    if img.width < w or img.height < h:
        return None
    x, y = (img.width - w) // 2, (img.height - h) // 2
    return img.crop((x, y, x + w, y + h))


def as_array(img):
    return np.asarray(img, dtype=np.uint8)
