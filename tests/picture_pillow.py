"""levelview's pictures as Pillow reads them, for the tests of levelview.

  picture_pillow.py locate PICTURE
      Prints "W H MODE MAPX MAPY MAPW MAPH": the picture's size and mode, and
      where the map is drawn in it (found by its colours, not from the
      layout's numbers).
  picture_pillow.py colours PICTURE X,Y ...
      Prints "R G B" for each place X,Y of the map (0,0 its top left).
  picture_pillow.py bar PICTURE
      Checks that the colour bar's lightness falls from its top to its
      bottom; prints "ROWS LTOP LBOTTOM", or fails with the first rise.

The background is white and the text black; neither colour is in the map's
colour map, so the first other pixel from the top left is the map's corner,
and the bar is the first such run to the right of the map.
"""
import sys

from PIL import Image

WHITE = (255, 255, 255)
BLACK = (0, 0, 0)


def load(path):
    im = Image.open(path)
    im.load()
    return im


def is_paint(px):
    return px != WHITE and px != BLACK


def locate(im):
    rgb = im.convert("RGB")
    w, h = rgb.size
    for y in range(h):
        for x in range(w):
            if is_paint(rgb.getpixel((x, y))):
                mw = 0
                while x + mw < w and rgb.getpixel((x + mw, y)) != WHITE:
                    mw += 1
                mh = 0
                while y + mh < h and rgb.getpixel((x, y + mh)) != WHITE:
                    mh += 1
                return rgb, x, y, mw, mh
    sys.exit("no map found")


def lightness(px):
    def lin(c):
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = (lin(c) for c in px)
    y = 0.2126 * r + 0.7152 * g + 0.0722 * b
    return 116 * y ** (1 / 3) - 16 if y > 0.008856 else 903.3 * y


def main(argv):
    im = load(argv[2])
    rgb, mx, my, mw, mh = locate(im)
    if argv[1] == "locate":
        print(im.size[0], im.size[1], im.mode, mx, my, mw, mh)
    elif argv[1] == "colours":
        for place in argv[3:]:
            x, y = (int(v) for v in place.split(","))
            print(*rgb.getpixel((mx + x, my + y)))
    elif argv[1] == "bar":
        x = mx + mw
        while rgb.getpixel((x, my)) == WHITE:
            x += 1
        col = []
        y = my
        while y < rgb.size[1] and is_paint(rgb.getpixel((x, y))):
            col.append(lightness(rgb.getpixel((x, y))))
            y += 1
        for i in range(1, len(col)):
            # 8-bit colours of the map may dip by a few hundredths.
            if col[i] > col[i - 1] + 0.1:
                sys.exit("lightness rises at bar row %d: %.3f to %.3f" % (i, col[i - 1], col[i]))
        print(len(col), "%.1f" % col[0], "%.1f" % col[-1])
    else:
        sys.exit("unknown command " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
