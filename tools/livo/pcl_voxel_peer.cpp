// Test peer: Debian's PCL VoxelGrid over a cloud given as raw records of
// eight floats (x y z intensity normal_x normal_y normal_z curvature).
//   pcl_voxel_peer in.bin leaf_x leaf_y leaf_z out.bin
#include <pcl/filters/voxel_grid.h>
#include <pcl/point_types.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: pcl_voxel_peer in.bin leaf_x leaf_y leaf_z out.bin\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    float rec[8];
    auto cloud = std::make_shared<pcl::PointCloud<pcl::PointXYZINormal>>();
    while (in.read(reinterpret_cast<char*>(rec), sizeof rec)) {
        pcl::PointXYZINormal p;
        p.x = rec[0];
        p.y = rec[1];
        p.z = rec[2];
        p.intensity = rec[3];
        p.normal_x = rec[4];
        p.normal_y = rec[5];
        p.normal_z = rec[6];
        p.curvature = rec[7];
        cloud->push_back(p);
    }
    // Not dense: PCL then leaves out the points with a non-finite coordinate.
    cloud->is_dense = false;
    pcl::VoxelGrid<pcl::PointXYZINormal> grid;
    grid.setLeafSize(std::strtof(argv[2], nullptr), std::strtof(argv[3], nullptr),
                     std::strtof(argv[4], nullptr));
    grid.setInputCloud(cloud);
    pcl::PointCloud<pcl::PointXYZINormal> out;
    grid.filter(out);
    std::ofstream o(argv[5], std::ios::binary);
    for (const auto& p : out) {
        const float r[8] = {p.x, p.y, p.z, p.intensity, p.normal_x, p.normal_y, p.normal_z,
                            p.curvature};
        o.write(reinterpret_cast<const char*>(r), sizeof r);
    }
    return o ? 0 : 1;
}
