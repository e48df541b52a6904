#!/usr/bin/env bash
# Draws the launcher's artwork: a salvage mech on the rim of a terraced quarry under a cold dusk
# sky, with wreckage on the benches and snow in the air. Everything is drawn here from shapes and
# seeded noise (ImageMagick 6), then encoded as lossy WebP of about 80 KB with cwebp.
#   src/ui/artwork/make_artwork.sh [output.webp]
# Needs Debian's imagemagick and webp packages. The same tools give the same picture.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/artwork.webp}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
W=1600
H=1000

# Sky: deep blue-grey overhead to a pale, cold horizon, a low moon and thin cloud bands.
convert -size ${W}x560 gradient:'#0c1620'-'#7f9fb0' \
        -size ${W}x440 xc:'#7f9fb0' -append "$work/sky.png"
convert -size ${W}x${H} xc:none -fill '#e6eef2' -draw "circle 1210,170 1262,170" \
        \( +clone -blur 0x40 \) -compose Screen -composite "$work/moon.png"
convert -seed 11 -size 800x500 plasma:grey50-grey50 -colorspace Gray -resize ${W}x${H}! \
        -blur 0x18 -level 45%,75% -motion-blur 0x90+0 \
        \( -size ${W}x${H} gradient:white-black -level 0,70% \) -compose Multiply -composite \
        "$work/cloudmask.png"
convert "$work/sky.png" \( -size ${W}x${H} xc:'#c4d6de' "$work/cloudmask.png" -alpha off \
        -compose CopyOpacity -composite -channel A -evaluate Multiply 0.35 +channel \) \
        -compose Over -composite "$work/moon.png" -compose Screen -composite "$work/base.png"

# Far ridges, fading into the haze.
convert "$work/base.png" \
  -fill '#51677a' -draw "polygon 0,470 120,430 260,452 400,400 520,440 640,415 780,455 900,420 1040,440 1180,395 1320,430 1460,410 1600,440 1600,620 0,620" \
  -fill '#3a4c5c' -draw "polygon 0,520 160,480 300,505 470,470 610,500 760,482 930,510 1100,478 1280,505 1450,485 1600,500 1600,640 0,640" \
  "$work/base.png"
convert "$work/base.png" \( -size ${W}x120 gradient:'#9db7c400'-'#9db7c4aa' -size ${W}x40 xc:'#9db7c4aa' \
        -size ${W}x80 gradient:'#9db7c4aa'-'#9db7c400' -append -background none -gravity north \
        -extent ${W}x${H}-0-430 \) -gravity northwest -compose Over -composite "$work/base.png"

# The quarry: benches stepping down into a pit, faces dark, treads dusted with snow.
convert "$work/base.png" \
  -fill '#2c2f33' -draw "polygon 520,560 1600,540 1600,1000 520,1000" \
  -fill '#3a3d41' -draw "polygon 540,566 600,578 660,650 700,672 760,752 800,778 860,862 860,1000 700,1000 620,760" \
  -fill '#9fadb3' -draw "polygon 560,560 1600,540 1600,556 600,578" \
  -fill '#3c3d40' -draw "polygon 600,578 1600,556 1600,640 660,650" \
  -fill '#8d9ba1' -draw "polygon 660,650 1600,640 1600,660 700,672" \
  -fill '#34363a' -draw "polygon 700,672 1600,660 1600,740 760,752" \
  -fill '#7f8c92' -draw "polygon 760,752 1600,740 1600,764 800,778" \
  -fill '#2d3034' -draw "polygon 800,778 1600,764 1600,850 860,862" \
  -fill '#6f7a80' -draw "polygon 860,862 1600,850 1600,1000 860,1000" \
  -fill '#26292d' -draw "polygon 1060,862 1600,850 1600,880 1100,892" \
  "$work/base.png"
# Rock texture over the quarry and the ledge.
convert -seed 5 -size 400x250 plasma:grey50-grey50 -colorspace Gray -resize ${W}x${H}! \
        -blur 0x1 -level 30%,70% "$work/rock.png"
convert "$work/base.png" \( "$work/rock.png" \( -size ${W}x${H} xc:black -fill white \
        -draw "polygon 500,540 1600,530 1600,1000 0,1000 0,700" -blur 0x6 \) \
        -alpha off -compose CopyOpacity -composite -channel A -evaluate Multiply 0.45 +channel \) \
        -compose SoftLight -composite "$work/base.png"

# Wreckage on the benches and the pit floor: rusted plates, a torn limb, a wheel.
convert "$work/base.png" \
  -fill '#6e3b22' -draw "polygon 1180,848 1260,826 1288,852 1206,874" \
  -fill '#8b4d2a' -draw "polygon 1240,840 1330,818 1342,842 1250,860" \
  -fill '#5f6a71' -draw "polygon 1300,860 1420,842 1432,868 1310,884" \
  -fill '#3e4449' -draw "polygon 1330,836 1372,800 1390,812 1350,848" \
  -fill '#7a4326' -draw "polygon 1440,860 1520,838 1540,870 1452,886" \
  -fill '#2a2d31' -draw "circle 1480,812 1480,782" -fill '#5f6a71' -draw "circle 1480,812 1480,798" \
  -fill '#894a29' -draw "polygon 980,742 1050,728 1060,748 990,760" \
  -fill '#5a646b' -draw "polygon 1050,738 1110,724 1116,742 1056,754" \
  -fill '#6e3b22' -draw "polygon 1380,640 1440,628 1450,646 1388,656" \
  -fill '#4b545a' -draw "polygon 1440,632 1500,612 1508,630 1446,644" \
  -stroke '#2b2f33' -strokewidth 5 -draw "line 1120,860 1180,760" -draw "line 1180,760 1250,742" -stroke none \
  -fill '#a34f24' -draw "circle 1252,742 1252,734" \
  "$work/base.png"

# The foreground ledge the mech stands on.
convert "$work/base.png" \
  -fill '#1a1f23' -draw "polygon 0,690 180,670 360,700 520,690 640,730 700,800 760,1000 0,1000" \
  -fill '#8e9ca3' -draw "polygon 0,690 180,670 360,700 520,690 640,730 600,726 520,702 360,712 180,684 0,702" \
  -fill '#101417' -draw "polygon 560,760 700,800 760,1000 620,1000" \
  "$work/base.png"

# The mech: reverse-jointed legs, a boxy hull with a lit visor, a shoulder launcher and an arm
# cannon; rim light from the moon on its right side.
convert "$work/base.png" \
  -fill '#20262c' \
  -draw "polygon 300,700 330,700 350,610 310,560 280,570 300,610" \
  -draw "polygon 420,700 452,700 470,612 432,562 402,572 420,612" \
  -draw "polygon 270,704 350,704 356,690 264,690" \
  -draw "polygon 392,704 472,704 478,690 386,690" \
  -draw "polygon 290,575 320,500 470,500 470,575" \
  -fill '#2a3138' -draw "polygon 250,500 280,390 470,380 530,420 520,500" \
  -fill '#1b2126' -draw "polygon 470,380 530,420 560,430 560,470 520,500 500,450" \
  -fill '#6bdbff' -draw "polygon 500,430 552,440 552,454 500,448" \
  -fill '#2a3138' -draw "polygon 280,390 300,330 400,326 420,384" \
  -fill '#343c44' -draw "polygon 296,336 404,330 404,300 300,306" \
  -fill '#1e2429' -draw "polygon 306,300 330,286 396,284 404,300" \
  -fill '#2a3138' -draw "polygon 470,470 640,470 640,496 470,500" \
  -fill '#1b2126' -draw "polygon 470,500 560,496 560,520 470,522" \
  -fill '#3a434b' -draw "polygon 640,474 700,476 700,490 640,492" \
  -fill '#22292f' -draw "polygon 230,420 260,410 270,520 236,530" \
  -fill '#7f96a3' \
  -draw "polygon 466,380 530,420 526,424 462,386" \
  -draw "polygon 404,330 420,384 414,386 398,332" \
  -draw "polygon 638,470 640,496 634,496 632,470" \
  -draw "polygon 466,500 470,575 464,575 460,502" \
  -draw "polygon 448,612 470,612 452,700 446,700" \
  -fill '#d08a3a' -draw "circle 320,318 320,313" -draw "circle 345,318 345,313" -draw "circle 370,318 370,313" \
  "$work/base.png"
# Visor glow and a warm work light on the shoulder.
convert "$work/base.png" \( -size ${W}x${H} xc:black -fill '#6bdbff' -draw "polygon 500,430 552,440 552,454 500,448" \
        -blur 0x14 \) -compose Screen -composite \
        \( -size ${W}x${H} xc:black -fill '#d0873a' -draw "circle 345,318 345,300" -blur 0x18 \) -compose Screen -composite \
        "$work/base.png"

# Falling snow, some haze over the pit, and a soft vignette.
convert -seed 9 -size ${W}x${H} xc:black +noise Random -colorspace Gray -threshold 99.6% \
        -morphology Dilate Disk:1 -motion-blur 0x6+100 -blur 0x0.6 "$work/snow.png"
convert "$work/base.png" \( "$work/snow.png" -evaluate Multiply 0.7 \) -compose Screen -composite \
        \( -size ${W}x${H} radial-gradient:'#ffffff'-'#56636d' -level 0,125% \) -compose Multiply -composite \
        "$work/final.png"

cwebp -quiet -size 83500 -pass 6 -m 6 -sharp_yuv -metadata none "$work/final.png" -o "$out"
echo "wrote $out ($(stat -c %s "$out") bytes)"
