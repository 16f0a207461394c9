#!/usr/bin/env bash
# Draws the six pictures of the home tab (simple shapes and a name in text) with ImageMagick.
# The first four are tool buttons with an alpha channel, the last two are opaque advertisements.
#   src/gui/resources/make-pictures.sh      (writes images/PngImage0.png .. PngImage5.png)
set -euo pipefail
cd "$(dirname "$0")/images"
sans=DejaVu-Sans-Bold
cjk=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc

# button W H FILL TEXT OUT: a rounded plate with a circle mark and the name, on a transparent ground
button() {
  local w=$1 h=$2 fill=$3 text=$4 out=$5
  convert -size "${w}x${h}" xc:none \
    -fill "$fill" -stroke '#FFFFFF80' -strokewidth 2 -draw "roundrectangle 1,1 $((w - 2)),$((h - 2)) 10,10" \
    -fill '#FFFFFFC0' -stroke none -draw "circle 22,$((h / 2)) 22,$((h / 2 - 12))" \
    -fill "$fill" -draw "circle 22,$((h / 2)) 22,$((h / 2 - 6))" \
    -font "$sans" -pointsize 15 -fill white -gravity west -annotate +40+0 "$text" \
    -define png:color-type=6 "PNG32:$out"
}

# advert W H FROM TO TITLE LINE OUT: a gradient card with stripes, a title and a line of text, opaque
advert() {
  local w=$1 h=$2 from=$3 to=$4 title=$5 line=$6 out=$7
  convert -size "${w}x${h}" "gradient:${from}-${to}" \
    -fill '#FFFFFF22' -draw "polygon 0,$((h - 90)) $w,$((h - 190)) $w,$((h - 150)) 0,$((h - 50))" \
    -fill '#00000033' -draw "rectangle 0,$((h - 60)) $w,$h" \
    -fill white -font "$cjk" -pointsize 44 -gravity center -annotate +0-40 "$title" \
    -pointsize 22 -annotate +0+30 "$line" \
    -pointsize 16 -gravity south -annotate +0+20 "点击进入" \
    -alpha off -define png:color-type=2 "PNG24:$out"
}

button 162 47 '#2B6CC4' 'Thunder VIP' PngImage0.png
button 108 47 '#B5462E' 'Xtreme' PngImage1.png
button 118 47 '#3C8D3C' 'eMule' PngImage2.png
button 207 47 '#7A4FB0' 'aMule fan site' PngImage3.png
advert 450 300 '#1E3C72' '#2A5298' '好电影天天看' '高清影视 在线点播' PngImage4.png
advert 450 300 '#C04848' '#E0803A' '省钱导购' '每日精选 超值好物' PngImage5.png
