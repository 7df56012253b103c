// PCL's side of the voxel-grid benchmark, in a file of its own: PCL's types
// and trelk's share the namespace name pcl.
#include <pcl/filters/voxel_grid.h>
#include <pcl/point_types.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

// Times PCL's voxel-grid filter on the sweeps and returns the mean seconds per sweep in the
// fastest round. The conversion to PCL clouds comes first, outside the timed part; one filter
// object and one output cloud then serve all rounds.
double pclVoxelGridSeconds(const std::vector<std::vector<float>>& sweeps, float leaf, int rounds,
                           std::size_t* kept) {
    std::vector<pcl::PointCloud<pcl::PointXYZINormal>::Ptr> clouds;
    for (const auto& raw : sweeps) {
        auto c = std::make_shared<pcl::PointCloud<pcl::PointXYZINormal>>();
        // Eight floats make a point; an incomplete tail is dropped, so 20 floats give two points.
        for (std::size_t i = 0; i + 8 <= raw.size(); i += 8) {
            pcl::PointXYZINormal p;
            p.x = raw[i];
            p.y = raw[i + 1];
            p.z = raw[i + 2];
            p.intensity = raw[i + 3];
            p.normal_x = raw[i + 4];
            p.normal_y = raw[i + 5];
            p.normal_z = raw[i + 6];
            p.curvature = raw[i + 7];
            c->push_back(p);
        }
        // As the back-end's clouds may hold non-finite points.
        c->is_dense = false;
        clouds.push_back(c);
    }
    pcl::VoxelGrid<pcl::PointXYZINormal> grid;
    grid.setLeafSize(leaf, leaf, leaf);
    pcl::PointCloud<pcl::PointXYZINormal> out;
    double best = std::numeric_limits<double>::max();
    std::size_t total = 0;
    for (int round = 0; round < rounds; ++round) {
        // Restarted each round, so the count covers one pass over the sweeps, not the sum of all
        // rounds.
        total = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& c : clouds) {
            grid.setInputCloud(c);
            grid.filter(out);
            total += out.size();
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // Integer division rounds down: 1000 points kept over 3 sweeps report 333. A null pointer
    // skips the count.
    if (kept) *kept = clouds.empty() ? 0 : total / clouds.size();
    return clouds.empty() ? 0 : best / double(clouds.size());
}
