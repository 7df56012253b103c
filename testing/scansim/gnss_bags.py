"""Writes scansim's GNSS messages with rosbag's own writer.

usage: gnss_bags.py gga BAG TOPIC       (a new bag of GGA messages)
       gnss_bags.py navsatfix BAG TOPIC (NavSatFix messages appended to BAG)

Each bag is written beside BAG and renamed into place when complete.

Standard input holds one message a line, fields separated by spaces:
  gga:       sec nsec lat lat_dir lon lon_dir quality satellites hdop altitude
  navsatfix: sec nsec status latitude longitude altitude
sec and nsec are the record time; message stamps carry the same instant.
"""
import os
import shutil
import sys

import genpy
import genpy.dynamic
import rosbag

# The scanner's GGA message, field by field as it is serialized.
GGA_TYPE = 'doduz_gnss/GGA'
GGA_DEFINITION = (
    'string message_id   # talker and sentence, e.g. GNGGA\n'
    'string utc_time     # hhmmss.ss\n'
    'float64 lat         # NMEA ddmm.mmmm\n'
    'string lat_dir      # N or S\n'
    'float64 lon         # NMEA dddmm.mmmm\n'
    'string lon_dir      # E or W\n'
    'uint32 gps_qual\n'
    'uint32 num_sats\n'
    'float64 hdop\n'
    'float64 alt         # metres above mean sea level\n')


def _utc_text(sec, nsec):
    day = (sec % 86400) + nsec * 1e-9
    h = int(day // 3600)
    m = int((day - 3600 * h) // 60)
    return '%02d%02d%05.2f' % (h, m, day - 3600 * h - 60 * m)


def write_gga(bag_path, topic, lines):
    gga = genpy.dynamic.generate_dynamic(GGA_TYPE, GGA_DEFINITION)[GGA_TYPE]
    count = 0
    # Small chunks, as a receiver logging for hours writes them.
    with rosbag.Bag(bag_path + '.part', 'w', chunk_threshold=16 * 1024) as bag:
        for line in lines:
            f = line.split()
            if not f:
                continue
            sec, nsec = int(f[0]), int(f[1])
            msg = gga(message_id='GNGGA', utc_time=_utc_text(sec, nsec), lat=float(f[2]), lat_dir=f[3],
                      lon=float(f[4]), lon_dir=f[5], gps_qual=int(f[6]), num_sats=int(f[7]),
                      hdop=float(f[8]), alt=float(f[9]))
            bag.write(topic, msg, genpy.Time(sec, nsec))
            count += 1
    os.replace(bag_path + '.part', bag_path)
    return count


def append_navsatfix(bag_path, topic, lines):
    from sensor_msgs.msg import NavSatFix, NavSatStatus
    count = 0
    # Appended to a copy, renamed into place when complete.
    shutil.copyfile(bag_path, bag_path + '.part')
    with rosbag.Bag(bag_path + '.part', 'a') as bag:
        for line in lines:
            f = line.split()
            if not f:
                continue
            sec, nsec = int(f[0]), int(f[1])
            msg = NavSatFix()
            msg.header.seq = count
            msg.header.stamp = genpy.Time(sec, nsec)
            msg.header.frame_id = 'gnss'
            msg.status.status = int(f[2])
            msg.status.service = NavSatStatus.SERVICE_GPS
            msg.latitude, msg.longitude, msg.altitude = float(f[3]), float(f[4]), float(f[5])
            msg.position_covariance_type = NavSatFix.COVARIANCE_TYPE_UNKNOWN
            bag.write(topic, msg, genpy.Time(sec, nsec))
            count += 1
    os.replace(bag_path + '.part', bag_path)
    return count


def main(argv):
    if len(argv) != 4 or argv[1] not in ('gga', 'navsatfix'):
        sys.stderr.write('usage: gnss_bags.py gga|navsatfix BAG TOPIC\n')
        return 2
    lines = sys.stdin.read().splitlines()
    write = write_gga if argv[1] == 'gga' else append_navsatfix
    sys.stdout.write('%d\n' % write(argv[2], argv[3], lines))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
