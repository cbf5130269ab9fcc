import { useCall, useShell } from "../context";
import type { CatalogBucketInfo } from "../records";
import { Loaded, NotAvailable } from "./common";

// The buckets as the catalog knows them; managing them (add, remove,
// update, descriptions, update checks) waits for the program's bucket
// methods.
export function Buckets({ indexReady }: { indexReady: boolean }) {
  const { t } = useShell();
  const [list] = useCall<CatalogBucketInfo[]>("GetCatalogBuckets", [{ hideDeprecated: false }], [], indexReady);
  return (
    <div class="buckets-view">
      {!indexReady ? (
        <p class="muted">{t("ui.engine.indexing")}</p>
      ) : (
        <Loaded state={list}>
          {(buckets) => (
            <table class="table">
              <thead>
                <tr>
                  <th>{t("ui.details.bucket")}</th>
                  <th>{t("ui.buckets.description")}</th>
                  <th>{t("ui.buckets.packages")}</th>
                </tr>
              </thead>
              <tbody>
                {(buckets ?? []).map((b) => (
                  <tr key={b.name} data-bucket-row={b.name}>
                    <td class="name">{b.name}</td>
                    <td>{b.description}</td>
                    <td>{b.packageCount}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </Loaded>
      )}
      <NotAvailable methods={["ListBuckets", "AddBucket", "RemoveBucket", "UpdateBuckets", "SetBucketDescription"]} />
    </div>
  );
}
