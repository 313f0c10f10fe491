/*
 * Builds the start-up tables inside function-local statics and binds the exported references to
 * them during static initialization, so they exist before main. The binomial rows are running
 * sums: row 0 at n is 0+1+..+n, and each later row sums the row above it. The 32-bit rows are
 * copied from the 64-bit ones. The symbol histograms are geometric rows with fixed first values
 * and fixed counts in the top symbols. The benchmark constants and the thresholds are plain fixed
 * arrays.
 */
#include "runtime/startup_tables.h"

#include <cmath>
#include <memory>

namespace {

const BinomialTablesU64& make_binomial_u64()
{
    // Held through unique_ptr, so the 1.5 MB array is built on the heap and never in a stack
    // frame. The static makes the lambda run once, even when first calls are concurrent.
    static const std::unique_ptr<BinomialTablesU64> tables = [] {
        auto t = std::make_unique<BinomialTablesU64>();
        auto& r0 = (*t)[0];
        auto& r1 = (*t)[1];
        auto& r2 = (*t)[2];
        // Worked for n = 3: row 0 goes 0,1,3,6, row 1 goes 0,1,4,10 and row 2 goes 0,1,5,15,
        // matching C(4,2)=6, C(5,3)=10 and C(6,4)=15.
        r0[0] = r1[0] = r2[0] = 0;
        for (uint64_t n = 1; n < r0.size(); ++n) {
            r0[n] = r0[n - 1] + n;
            r1[n] = r1[n - 1] + r0[n];
            // The largest entry, row 2 at n = 65536, is C(65539,4), about 7.7e17, well within 64
            // bits.
            r2[n] = r2[n - 1] + r1[n];
        }
        return t;
    }();
    return *tables;
}

const BinomialTablesU32& make_binomial_u32()
{
    static const std::unique_ptr<BinomialTablesU32> tables = [] {
        auto t = std::make_unique<BinomialTablesU32>();
        // Calling the 64-bit builder here builds those tables first whenever this runs. The cast
        // to 32 bits loses nothing, because the largest 32-bit entry, C(515,4) ≈ 2.9e9, is below
        // 2^32.
        const BinomialTablesU64& wide = make_binomial_u64();
        for (size_t r = 0; r < 3; ++r)
            for (size_t n = 0; n < (*t)[r].size(); ++n)
                (*t)[r][n] = uint32_t(wide[r][n]);
        return t;
    }();
    return *tables;
}

// Rows 1 to 7 fall geometrically from symbol 0 down to a floor of 1; the two
// top symbols carry the counts of the rare escape values.
void fill_geometric_row(std::array<uint32_t, 256>& row, double first, double ratio)
{
    // Symbol s gets first × ratio^s, rounded and never below 1. Callers pass first = body × (1 −
    // ratio), so the geometric sum over the 254 symbols comes to nearly body.
    double value = first;
    for (size_t s = 0; s < 254; ++s) {
        row[s] = uint32_t(std::max(1.0, std::round(value)));
        value *= ratio;
    }
    // Written after the loop, so symbols 254 and 255 carry these fixed counts instead of geometric
    // values.
    row[254] = 18188110;
    row[255] = 14165;
}

const ParkSymbolHistograms& make_histograms()
{
    static const std::unique_ptr<ParkSymbolHistograms> rows = [] {
        auto h = std::make_unique<ParkSymbolHistograms>();
        // Row 0 (table 7): a pattern of period 8 whose groups shrink per group.
        const uint32_t first_group[8] = {1078932764, 425548023, 74526834, 28080, 76046, 139412955, 440239234, 554587904};
        for (size_t s = 0; s < 256; ++s) {
            // s / 8 is the group number, so symbols 8..15 take the first group's values times
            // 0.368. For example, symbol 9 gives 425548023 × 0.368 ≈ 156601672.
            const double v = double(first_group[s % 8]) * std::pow(0.368, double(s / 8));
            (*h)[0][s] = uint32_t(std::max(1.0, std::round(v)));
        }
        (*h)[0][255] = 16378;

        // Row 1 starts with measured counts; the rest follow its ratio.
        const uint32_t row1_head[4] = {897165191, 676338304, 510228127, 385259114};
        (*h)[1][254] = 18188110;
        (*h)[1][255] = 14165;
        // The running value starts from the last measured count. Symbol 4 is 385259114 × 0.7551 ≈
        // 290909157, and each later symbol is 0.7551 times the one before.
        double value = row1_head[3];
        // The loop stops below 254, so the two counts set just above are kept.
        for (size_t s = 0; s < 254; ++s) {
            if (s < 4) {
                (*h)[1][s] = row1_head[s];
                continue;
            }
            value *= 0.7551;
            (*h)[1][s] = uint32_t(std::max(1.0, std::round(value)));
        }
        const double ratios[8] = {0, 0, 0.762, 0.8835, 0.8886, 0.891, 0.9045, 0.880};
        for (size_t r = 2; r < 8; ++r) {
            // Each row sums to about 3.713e9 with the two escape counts.
            const double body = 3713000000.0 - 18188110.0 - 14165.0;
            // For row 2, body is 3694797725, so symbol 0 gets 3694797725 × 0.238 ≈ 879361859 and
            // the counts then fall by 0.762 per symbol.
            fill_geometric_row((*h)[r], body * (1.0 - ratios[r]), ratios[r]);
        }
        return h;
    }();
    return *rows;
}

constexpr std::array<uint64_t, 160> benchmark_samples = {
    724845957500457088ull, 79391077258940631ull, 634361689892163120ull,
    // Table-3 entries of the benchmark plot id, x = 2^31 + 0..2^26-1 (bench/make_benchmark_samples.cpp).
    53642216586496488ull, 52586613794577136ull, 53502251705864690ull, 54147193571779516ull,
    53185228913949015ull, 52875762597281849ull, 52649373839187848ull, 51133298780511527ull,
    53369109629093714ull, 52173524647843218ull, 52036514829627210ull, 54128267023786249ull,
    53642517962446527ull, 53191491184567765ull, 52136155050753768ull, 53763559883507379ull,
    52542620379413121ull, 53553379456916273ull, 52711932630076604ull, 53356218545011544ull,
    53229535085768763ull, 53801781325399591ull, 53942515554025383ull, 54121453672069128ull,
    54275670833337193ull, 53591449460872157ull, 51676247602460219ull, 52479802972827825ull,
    53147378141422129ull, 52223561799174175ull, 52511266806462404ull, 51571075948285868ull,
    52705867738964604ull, 52536404697868317ull, 52186060275049787ull, 53008329241200790ull,
    54314390035420148ull, 52819110064617068ull, 53470660341153446ull, 53483437360373525ull,
    51781581425414281ull, 53122066873963709ull, 53534249010895834ull, 49800773437055082ull,
    50741198688827360ull, 53878445806361562ull, 53350057809889528ull, 53789180792815879ull,
    54263030877698933ull, 52945162622164037ull, 50992161807031605ull, 51688612044769634ull,
    53846608174220204ull, 53311889699130325ull, 54256348536538877ull, 54327292496721026ull,
    52011340937995550ull, 53172572139905866ull, 54083353352663238ull, 52361037036941338ull,
    54198794005373099ull, 53788894332883661ull, 53008254156783029ull, 53942386479253440ull,
    53597778905167548ull, 54102597739527373ull, 53280213604341571ull, 54051346729904204ull,
    53210409737548265ull, 52542689108015210ull, 51503084490627317ull, 54096068634213781ull,
    53655061509474420ull, 51133341584666254ull, 53718990233292396ull, 54185963538558461ull,
    53584956538328080ull, 54064063312474217ull, 51071916811577366ull, 54147331624434667ull,
    51657634879231978ull, 54179535882004197ull, 53782633025456692ull, 50205632516595905ull,
    53553385689176087ull, 51694766310992660ull, 53204329094168306ull, 54275570404948951ull,
    54314493831560057ull, 51398159889207006ull, 53674367649049969ull, 54327287396501885ull,
    54327328267536541ull, 53394506288753378ull, 50796250623018101ull, 52561384965381225ull,
    53178788007680991ull, 53961423610650920ull, 52129786529570608ull, 52781357237018530ull,
    54140898591538771ull, 52932473625987204ull, 52298273067857810ull, 53248567316476582ull,
    52919968974386401ull, 50613016451474295ull, 53699709415932713ull, 52398289933862816ull,
    53789028084028548ull, 53419875284803354ull, 54044591377457901ull, 54025727503272898ull,
    54006408727864539ull, 51225454962500509ull, 53331013383732772ull, 54243801691041031ull,
    51047421061788184ull, 52800244790751031ull, 53801931554247207ull, 54301319234746082ull,
    52011402894058083ull, 49969649702911183ull, 54083332967482662ull, 54263041096744588ull,
    50771746409023386ull, 52286027370309721ull, 54333654785902843ull, 50181383222534860ull,
    53821069113454379ull, 51577150124779310ull, 53566055033028920ull, 53878501353446363ull,
    52856958050068964ull, 52398516107537680ull, 53744349529030411ull, 52442281041970564ull,
    52705704325837324ull, 53096716956806736ull, 53546815622054081ull, 54128192770215767ull,
    53071241270235522ull, 54051252829836795ull, 51750608730760110ull, 53769834127750217ull,
    52944859330859328ull, 50747298353030968ull, 53102931155693982ull, 53311975185678893ull,
    53642452949513884ull, 54192321741472537ull, 54198837132117517ull, 53147260932165643ull,
    52373441828472145ull, 51663895971074199ull, 53299193116978009ull, 51980413618881083ull,
    53368914163042333ull,
};

}  // namespace

// These run in this order during the file's static initialization, and the tables they bind live
// until exit.
const BinomialTablesU64& binomial_tables_u64 = make_binomial_u64();
const BinomialTablesU32& binomial_tables_u32 = make_binomial_u32();
const ParkSymbolHistograms& park_symbol_histograms = make_histograms();

// Each array has six entries, so the levels served run from 9 to 14.
const std::array<double, 6> benchmark_base_by_level = {2900, 2900, 1950, 1950, 1900, 2050};
const std::array<double, 6> benchmark_factor_by_level = {1.1, 1.11, 1.05, 1.05, 1.06, 1.14};
const std::array<uint64_t, 160> benchmark_sample_values = benchmark_samples;
const std::array<uint64_t, 4> lookup_node_thresholds = {15000000, 30000000, 60000000, 120000000};
// Unlike the other values it is not const and may be changed at run time.
int plotter_front_slots = 16;
