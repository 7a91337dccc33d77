"""BMP files through Pillow, for the interop tests of the BMP reader and writer.

  bmp_pillow.py write KIND W H OUT.bmp OUT.rgb
      Writes a W x H BMP of one KIND with a fixed pattern:
        grey    8-bit, Pillow's 256-entry grey map (mode L)
        grey16  8-bit, a 16-entry grey map (mode P)
        colour  8-bit, a 16-entry colour map (mode P)
        rgb     24-bit (mode RGB)
  bmp_pillow.py read IN.bmp OUT.rgb
      Prints "W H MODE" of the file as Pillow opens it.

Both write the pixels as Pillow sees them to OUT.rgb: red, green, blue for
each pixel, top row first, each row left to right.
"""
import sys

from PIL import Image


def pattern(kind, w, h):
    if kind == "rgb":
        im = Image.new("RGB", (w, h))
        im.putdata([((x * 37 + y * 91 + 11) % 256, (x * 53 + y * 17 + 200) % 256,
                     (x * 71 + y * 29 + 5) % 256) for y in range(h) for x in range(w)])
        return im
    if kind == "grey":
        im = Image.new("L", (w, h))
        im.putdata([(x * 29 + y * 71 + 5) % 256 for y in range(h) for x in range(w)])
        return im
    im = Image.new("P", (w, h))
    if kind == "grey16":
        palette = [v for i in range(16) for v in (255 - 17 * i,) * 3]
    else:
        palette = [v for i in range(16) for v in (i * 16, 255 - i * 13, (i * 91) % 256)]
    im.putpalette(palette)
    im.putdata([(x * 3 + y * 5) % 16 for y in range(h) for x in range(w)])
    return im


def dump(im, path):
    with open(path, "wb") as out:
        out.write(im.convert("RGB").tobytes())


def main(argv):
    if argv[1] == "write":
        kind, w, h, bmp, rgb = argv[2], int(argv[3]), int(argv[4]), argv[5], argv[6]
        im = pattern(kind, w, h)
        im.save(bmp, "BMP")
        dump(Image.open(bmp), rgb)
    elif argv[1] == "read":
        im = Image.open(argv[2])
        im.load()
        print(im.size[0], im.size[1], im.mode)
        dump(im, argv[3])
    else:
        sys.exit("unknown command " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
