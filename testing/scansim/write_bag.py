"""Writes a scansim message feed as a ROS 1 bag with rosbag's own writer.

usage: write_bag.py FEED BAG lz4|none [CHUNK_BYTES]

FEED (little-endian): the line b"SCANSIMFEED1\\n", a uint32 topic count, then per
topic three strings (topic, message type, caller id), each a uint32 length and
its bytes; then messages: uint32 topic index, uint32 seconds, uint32
nanoseconds (the record time), uint32 size, the serialized message; then the
end mark, a uint32 0xffffffff. The feed may still be growing while this runs:
reads wait for more bytes, and a feed that stops growing for a while before
its end mark is an error. The bag is written beside BAG and renamed into place
when complete.
"""
import os
import struct
import sys
import time

import genmsg
import genmsg.gentools
import genmsg.msg_loader
import genpy
import rosbag

DEFINITIONS = {
    'std_msgs/Header': (
        '# Standard metadata for higher-level stamped data types.\n'
        'uint32 seq\n'
        'time stamp\n'
        'string frame_id\n'),
    'std_msgs/String': 'string data\n',
    'geometry_msgs/Quaternion': 'float64 x\nfloat64 y\nfloat64 z\nfloat64 w\n',
    'geometry_msgs/Vector3': 'float64 x\nfloat64 y\nfloat64 z\n',
    'sensor_msgs/Imu': (
        'Header header\n'
        '\n'
        'geometry_msgs/Quaternion orientation\n'
        'float64[9] orientation_covariance # Row major about x, y, z axes\n'
        '\n'
        'geometry_msgs/Vector3 angular_velocity\n'
        'float64[9] angular_velocity_covariance # Row major about x, y, z axes\n'
        '\n'
        'geometry_msgs/Vector3 linear_acceleration\n'
        'float64[9] linear_acceleration_covariance # Row major x, y z\n'),
    'sensor_msgs/PointField': (
        'uint8 INT8    = 1\n'
        'uint8 UINT8   = 2\n'
        'uint8 INT16   = 3\n'
        'uint8 UINT16  = 4\n'
        'uint8 INT32   = 5\n'
        'uint8 UINT32  = 6\n'
        'uint8 FLOAT32 = 7\n'
        'uint8 FLOAT64 = 8\n'
        '\n'
        'string name      # Name of field\n'
        'uint32 offset    # Offset from start of point struct\n'
        'uint8  datatype  # Datatype enumeration, see above\n'
        'uint32 count     # How many elements in the field\n'),
    'sensor_msgs/PointCloud2': (
        'Header header\n'
        '\n'
        'uint32 height\n'
        'uint32 width\n'
        '\n'
        'PointField[] fields\n'
        '\n'
        'bool    is_bigendian # Is this data bigendian?\n'
        'uint32  point_step   # Length of a point in bytes\n'
        'uint32  row_step     # Length of a row in bytes\n'
        'uint8[] data         # Actual point data, size is (row_step*height)\n'
        '\n'
        'bool is_dense        # True if there are no invalid points\n'),
    'sensor_msgs/CompressedImage': (
        'Header header\n'
        'string format\n'
        'uint8[] data\n'),
    'livox_ros_driver/CustomPoint': (
        'uint32 offset_time      # offset time relative to the base time\n'
        'float32 x               # X axis, unit:m\n'
        'float32 y               # Y axis, unit:m\n'
        'float32 z               # Z axis, unit:m\n'
        'uint8 reflectivity      # reflectivity, 0~255\n'
        'uint8 tag               # livox tag\n'
        'uint8 line              # laser number in lidar\n'),
    'livox_ros_driver/CustomMsg': (
        'Header header             # ROS standard message header\n'
        'uint64 timebase           # The time of first point\n'
        'uint32 point_num          # Total number of pointclouds\n'
        'uint8  lidar_id           # Lidar device id number\n'
        'uint8[3]  rsvd            # Reserved use\n'
        'CustomPoint[] points      # Pointcloud data\n'),
}

DEPENDS = {
    'sensor_msgs/Imu': ['std_msgs/Header', 'geometry_msgs/Quaternion', 'geometry_msgs/Vector3'],
    'sensor_msgs/PointCloud2': ['std_msgs/Header', 'sensor_msgs/PointField'],
    'livox_ros_driver/CustomMsg': ['std_msgs/Header', 'livox_ros_driver/CustomPoint'],
    'sensor_msgs/CompressedImage': ['std_msgs/Header'],
}

_context = genmsg.MsgContext.create_default()


def _spec(name):
    if _context.is_registered(name):
        return _context.get_registered(name)
    for dep in DEPENDS.get(name, []):
        _spec(dep)
    spec = genmsg.msg_loader.load_msg_from_string(_context, DEFINITIONS[name], name)
    _context.register(name, spec)
    _context.set_depends(name, DEPENDS.get(name, []))
    return spec


def message_type(name):
    """A stand-in message class: what rosbag needs of one to write raw data."""
    spec = _spec(name)
    md5 = genmsg.gentools.compute_md5(_context, spec)
    full_text = genmsg.gentools.compute_full_text(_context, spec)
    return type(name.replace('/', '__'), (), {'_type': name, '_md5sum': md5, '_full_text': full_text})


END_MARK = 0xffffffff
STALL_SECONDS = 30


def _read_exact(f, n):
    data = f.read(n)
    if len(data) == n:
        return data
    parts = [data]
    have = len(data)
    waited_since = time.monotonic()
    while have < n:
        more = f.read(n - have)
        if more:
            parts.append(more)
            have += len(more)
            waited_since = time.monotonic()
        elif time.monotonic() - waited_since > STALL_SECONDS:
            raise ValueError('feed stopped before its end mark')
        else:
            time.sleep(0.005)
    return b''.join(parts)


def _read_string(f):
    (n,) = struct.unpack('<I', _read_exact(f, 4))
    return _read_exact(f, n).decode('utf-8')


def main(argv):
    if len(argv) not in (4, 5) or argv[3] not in ('lz4', 'none') or (len(argv) == 5 and not argv[4].isdigit()):
        sys.stderr.write('usage: write_bag.py FEED BAG lz4|none [CHUNK_BYTES]\n')
        return 2
    feed_path, bag_path, compression = argv[1], argv[2], argv[3]
    chunk_threshold = int(argv[4]) if len(argv) == 5 else 768 * 1024
    tmp_path = bag_path + '.part'
    with open(feed_path, 'rb', buffering=0) as f:
        if _read_exact(f, 13) != b'SCANSIMFEED1\n':
            raise ValueError('not a scansim feed')
        (topic_count,) = struct.unpack('<I', _read_exact(f, 4))
        topics = []
        for _ in range(topic_count):
            topic, type_name, caller = _read_string(f), _read_string(f), _read_string(f)
            pytype = message_type(type_name)
            header = {'topic': topic, 'type': type_name, 'md5sum': pytype._md5sum,
                      'message_definition': pytype._full_text, 'callerid': caller,
                      'latching': '0'}
            topics.append((topic, type_name, pytype, header))
        bag = rosbag.Bag(tmp_path, 'w', compression=compression, chunk_threshold=chunk_threshold)
        try:
            count = 0
            while True:
                (index,) = struct.unpack('<I', _read_exact(f, 4))
                if index == END_MARK:
                    break
                sec, nsec, size = struct.unpack('<III', _read_exact(f, 12))
                data = _read_exact(f, size)
                topic, type_name, pytype, header = topics[index]
                bag.write(topic, (type_name, data, pytype._md5sum, None, pytype),
                          genpy.Time(sec, nsec), raw=True, connection_header=header)
                count += 1
        finally:
            bag.close()
    os.replace(tmp_path, bag_path)
    sys.stdout.write('%d\n' % count)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
