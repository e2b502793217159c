-- The move of a sent row to Sent_Item, dropped and created again on every run (a
-- procedure's creation must be alone in its batch). Every line break below is sent as a
-- single CR, the tab in the drop statement as it stands.

-- @ drop SendedSMSMoveToSendItem
IF  EXISTS (SELECT * FROM sys.objects WHERE object_id = OBJECT_ID(N'[dbo].[SendedSMSMoveToSendItem]') AND type in (N'P', N'PC'))	DROP PROCEDURE [dbo].[SendedSMSMoveToSendItem]

-- @ SendedSMSMoveToSendItem
CREATE PROCEDURE [dbo].[SendedSMSMoveToSendItem]
  @SrcTblName VARCHAR(30),
  @SrcID INT
AS
BEGIN
  DECLARE @SQL VARCHAR(5000)
  SET @SQL = 'BEGIN TRY
  BEGIN TRANSACTION
    INSERT INTO [dbo].[Sent_Item] ([ID], [CustomerID], [Mobile_Number], [Message], [Sent_Number_Try], [Send_Date], [Auto_Send], [ServiceLine], [ResultCode], [DeliveyCode], [SmsID])
    SELECT SmsID, CustomerID, Mobile_Number, Message, Send_Number_Try, Getdate() as Send_Date, Auto_Send, ServiceLine, ResultCode, DeliveyCode, SmsID
    FROM   [dbo].['+@SrcTblName+']
    WHERE  RowID = '+CAST(@SrcID as VARCHAR)+'
    DELETE FROM [dbo].['+@SrcTblName+'] WHERE  RowID = '+CAST(@SrcID as VARCHAR)+'
  COMMIT TRAN
END TRY
BEGIN CATCH
  IF @@TRANCOUNT > 0
    ROLLBACK TRAN
  DECLARE @ErrorMessage NVARCHAR(4000)
  DECLARE @ErrorSeverity INT
  DECLARE @ErrorState INT
  SELECT @ErrorMessage = ERROR_MESSAGE(), @ErrorSeverity = ERROR_SEVERITY(), @ErrorState = ERROR_STATE()
  RAISERROR(@ErrorMessage, @ErrorSeverity, @ErrorState);
END CATCH'
  EXEC(@SQL)
END
