"""The training and evaluation pictures: the photographs (not the drawings)
that Debian's plasma-workspace-wallpapers package installs, read from where
the package puts them, with three held out for evaluation."""
import os

import numpy as np
from PIL import Image

WALLPAPERS = "/usr/share/wallpapers"
TRAIN = ("BytheWater", "ColdRipple", "ColorfulCups", "DarkestHour", "FallenLeaf", "Kite",
         "OneStandsOut", "summer_1am")
HELD_OUT = ("EveningGlow", "Grey", "Path")
# The evaluation size of a held-out photograph (half the packaged 2560 x 1600):
# its 640 x 400 half keeps libsrlite on its main network (at most 307,200
# input pixels); DEGRADE_SIZE (720 x 450 input) makes libsrlite take its
# degrade network.
EVAL_SIZE = (1280, 800)
DEGRADE_SIZE = (1440, 900)


def photo_path(name):
    """The largest picture of one wallpaper."""
    d = os.path.join(WALLPAPERS, name, "contents", "images")
    if not os.path.isdir(d):
        raise SystemExit("%s is missing: install plasma-workspace-wallpapers "
                         "(scripts/packages/extra/sr-train.txt: scripts/setup.sh --with sr-train)" % d)
    files = [f for f in os.listdir(d) if "x" in f]
    files.sort(key=lambda f: int(f.split("x")[0]))
    return os.path.join(d, files[-1])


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


def as_array(img):
    return np.asarray(img, dtype=np.uint8)
